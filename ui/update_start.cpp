/*
 * Builds the process's update record with its real functions and starts the update work of a
 * window or an agent process. The about section's row and the background check use the same state,
 * so a finding of one shows in the other. start_window_updates supplies the real idle test, which
 * the record lacks until then.
 */
#include "ui/update_start.hpp"

#include <thread>

#include "app/host_state.hpp"
#include "app/instance_guard.hpp"
#include "platform/child_process.hpp"
#include "platform/service_table.hpp"
#include "service/logs.hpp"
#include "service/procs.hpp"
#include "service/tray_state.hpp"
#include "ui/update_desktop.hpp"
#include "update/apply_update.hpp"
#include "update/markers.hpp"
#include "update/version_check.hpp"

namespace app_update {
namespace {

Status start_program_again() {
  auto self = platform::own_executable();
  if (!self) return std::unexpected(self.error());
  return update::start_as_invoking_user(*self);
}

update::ReopenEnv real_reopen_env() {
  update::ReopenEnv env;
  env.clock = base::system_clock().get();
  env.desktop = desktop_name();
  env.local_system = procs::is_local_system();
  env.start_window = start_program_again;
  env.log = [](const std::string& line) { service::log(line); };
  env.session = update::own_session();
  env.ui_instance_exists = main::ui_instance_exists;
  env.signal_running_ui = main::signal_running_ui;
  return env;
}

}  // namespace

// The static is initialised once, even with several threads calling. It keeps a reference for the
// whole process, so the state handed to the service request world stays valid.
std::shared_ptr<WindowUpdates> window_updates() {
  static const auto record = [] {
    auto u = std::make_shared<WindowUpdates>();
    u->state.auto_update = update::auto_update_enabled();
    u->service_installed = [] { return platform::services::is_installed("Ondara"); };
    // The thread is detached and nobody joins it, so a job must own or share whatever it uses.
    u->run = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    u->fetch = [] { return update::fetch_release(); };
    // Reports "not idle" until start_window_updates puts in the real test.
    u->install = update::real_install_world([] { return false; });
    u->service_request = update::real_service_request_world(u->state);
    return u;
  }();
  return record;
}

bool window_idle(const app_core::HostState& s) {
  // All three counters must be zero: with no live session but one loop still running, the window
  // counts as busy.
  return s.live.load() == 0 && s.loop_running.load() == 0 && tray::state().live_children.load() == 0;
}

void start_window_updates(std::shared_ptr<app_core::HostState> shared, bool agent) {
  auto u = window_updates();
  // Must come before the install world is copied into the check world below, or the background
  // check would keep the test that always says no.
  u->install.idle = [shared] { return window_idle(*shared); };
  if (agent) {
    auto env = real_reopen_env();
    update::reopen_ui_after_update(env);
    update::open_ui_after_install(env);
  } else {
    update::start_ui_alive_marker();
  }
  update::CheckWorld world;
  world.fetch = u->fetch;
  world.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  world.install = u->install;
  update::start_background_check(u->state, std::move(world));
}

}  // namespace app_update
