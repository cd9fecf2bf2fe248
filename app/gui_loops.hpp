// The small background loops started with the window or the agent: the agent's
// tray, the password refresh and following the published host state. They reach
// the host state, the tray and the password store through the hooks they get.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.hpp"

namespace main {

struct TrayHooks {
  std::function<bool()> ui_running;    // a window instance of this user runs
  std::function<bool()> tray_running;  // the tray-running mark
  std::function<void()> start_tray;
  std::function<void()> remove_icon;
};
// One pass: the agent shows its own tray icon only while no window instance runs.
void agent_tray_pass(const TrayHooks& tray);
// Every 4 s until stopped.
void agent_tray_loop(const TrayHooks& tray, base::Clock& clock, std::stop_token stop);

// Calls `host_password` every 2 s until stopped.
void password_refresh_loop(const std::function<void()>& host_password, base::Clock& clock, std::stop_token stop);

// The published host state as read from state.json (password already opened).
struct PublishedState {
  int64_t at = 0;  // seconds since 1970
  std::string id;
  std::optional<std::string> password;
};

struct FollowHooks {
  std::function<std::optional<PublishedState>()> read_published;
  std::function<void(const std::string&)> set_id_text;
  std::function<void(const std::string&)> set_password;
  std::function<void()> host_password;  // reload the device password into the host state
  std::function<std::optional<std::string>()> load_device_password;
};

// Whether a record counts: less than 90 s old (one from the future, or a clock
// before 1970, counts as fresh) and with an ID.
bool published_is_fresh(const PublishedState& p, int64_t now_unix);
// One pass of following the published state.
void follow_published_pass(const FollowHooks& hooks, bool env_password_set, bool hosts_itself, int64_t now_unix);
// A pass at once, then every 2 s until stopped.
void follow_published_state(const FollowHooks& hooks, bool env_password_set, bool hosts_itself, base::Clock& clock,
                            std::stop_token stop);

}  // namespace main
