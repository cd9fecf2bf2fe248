// The background loops of the window and the agent wired to the shared host
// state: the password refresh and following the published host state.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/gui_loops.hpp"

namespace app_core {
struct HostState;
}

namespace main {

using ReadPublished = std::function<std::optional<PublishedState>()>;

// Hooks of follow_published_state acting on the host state's ID text and password;
// `read_published` reads state.json (hostside::read_published_state).
FollowHooks follow_hooks(std::shared_ptr<app_core::HostState> state, ReadPublished read_published);
// The pass of password_refresh_loop: host_password on the host state.
std::function<void()> password_refresh_hook(std::shared_ptr<app_core::HostState> state);

// Detached threads on the real clock that run until the process ends.
void spawn_password_refresh(std::shared_ptr<app_core::HostState> state);
void spawn_follow_published(std::shared_ptr<app_core::HostState> state, bool env_password_set, bool hosts_itself,
                            ReadPublished read_published);

}  // namespace main
