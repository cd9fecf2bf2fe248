/*
 * Binds the generic loops to one shared host state by wrapping it in small callbacks. The spawn
 * functions build these hooks first and then move them into named, detached threads, which run the
 * loops on the system clock.
 */
#include "app/state_hooks.hpp"

#include "app/host_password.hpp"
#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "security/device_password.hpp"

namespace main {

FollowHooks follow_hooks(std::shared_ptr<app_core::HostState> state, ReadPublished read_published) {
  FollowHooks h;
  h.read_published = std::move(read_published);
  // Each lambda that uses the state holds its own shared_ptr, so the state lives at least as long
  // as the hooks.
  h.set_id_text = [state](const std::string& id) { state->host_id.set(id); };
  h.set_password = [state](const std::string& pw) { state->password.set(pw); };
  h.host_password = [state] { (void)host_password(*state); };
  h.load_device_password = [] { return crypto::load_device_password(); };
  return h;
}

std::function<void()> password_refresh_hook(std::shared_ptr<app_core::HostState> state) {
  // Called for its effect on the state; the returned password is not needed.
  return [state] { (void)host_password(*state); };
}

void spawn_password_refresh(std::shared_ptr<app_core::HostState> state) {
  base::spawn_named("password-refresh", [hook = password_refresh_hook(std::move(state))](std::stop_token st) {
    password_refresh_loop(hook, *base::system_clock(), st);
  }).detach();
}

void spawn_follow_published(std::shared_ptr<app_core::HostState> state, bool env_password_set, bool hosts_itself,
                            ReadPublished read_published) {
  auto hooks = follow_hooks(std::move(state), std::move(read_published));
  // Captured by value because the thread outlives this call, and references to its locals would
  // dangle.
  base::spawn_named("follow-state", [hooks, env_password_set, hosts_itself](std::stop_token st) {
    follow_published_state(hooks, env_password_set, hosts_itself, *base::system_clock(), st);
  }).detach();
}

}  // namespace main
