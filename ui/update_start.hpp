// The window process's update work: its update state with the seams the about
// section's row uses, and the threads the window start runs (background check,
// alive marker; in the agent the reopening of the window).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "update/service_request.hpp"
#include "update/window_install.hpp"

namespace app_core {
struct HostState;
}

namespace app_update {

struct WindowUpdates {
  update::UpdateState state;
  std::function<bool()> service_installed;
  std::function<void(std::function<void()>)> run;  // a job on a thread of its own
  std::function<Result<update::ReleaseInfo>()> fetch;
  update::InstallWorld install;
  update::ServiceRequestWorld service_request;
  bool auto_box = true;  // the switch as drawn; its address names the widget from frame to frame
};

// The process's one record with the real world; it lives as long as the process.
std::shared_ptr<WindowUpdates> window_updates();

// No session, nothing connecting, no session window open.
bool window_idle(const app_core::HostState& shared);

// Called once by the window start: the window (agent false) also keeps gui-laeuft.flag
// current; the agent first reopens a window an update or an installation asked for.
void start_window_updates(std::shared_ptr<app_core::HostState> shared, bool agent);

}  // namespace app_update
