// Marker files between the window, the service and the agent: the window says it
// is alive, the updating service notes that a window was open, the agent reopens it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace update {

// Paths in the machine folder; an error when it is unknown.
Result<std::filesystem::path> update_now_flag();
Result<std::filesystem::path> result_file();
Result<std::filesystem::path> ui_alive_flag();
Result<std::filesystem::path> ui_reopen_flag();
Result<std::filesystem::path> open_after_install_flag();

// True unless "noupdate" lies in the configuration folder.
bool auto_update_enabled();
// "{time}\n{text}" into update-result.txt.
Status write_result(std::string_view text, const base::Clock& clock);

// gui-neustart.flag: at most 900 s old; a time in the future counts as age 0.
bool reopen_marker_fresh(std::string_view text, int64_t now);
// open-after-install.flag "{time} {session}": written at most 180 s ago, at most 60 s ahead.
struct InstallMarker {
  int64_t written = 0;
  uint32_t session = 0;
};
std::optional<InstallMarker> read_install_marker(std::string_view text);
bool install_marker_fresh(const InstallMarker& m, int64_t now);

// Whether this process may open the window: not LocalSystem, on the "Default" desktop.
bool may_open_window(std::string_view desktop, bool local_system);

// What the agent's start needs of the world.
struct ReopenEnv {
  const base::Clock* clock = nullptr;
  std::string desktop;  // "Default" when the process reaches its X display
  bool local_system = false;
  std::function<Status()> start_window;           // the program again, no arguments
  std::function<void(const std::string&)> log;    // the service log
  uint32_t session = 0;                           // this process's login session
  std::function<bool()> ui_instance_exists;
  std::function<void()> signal_running_ui;
};
// Reads gui-neustart.flag: stale ones go, fresh ones reopen the window here or stay for another agent.
void reopen_ui_after_update(const ReopenEnv& env);

// Reads open-after-install.flag: the agent of the session it names opens the window (or shows the
// running one); markers for another session or desktop stay, stale or malformed ones go.
void open_ui_after_install(const ReopenEnv& env);

// open-after-install.flag with the current time and the session whose user gets the window.
Status mark_open_after_install(uint32_t session, const base::Clock& clock);

// What the installer's window start needs of the world.
struct UserSessionEnv {
  base::Clock* clock = nullptr;
  std::function<bool()> ui_instance_exists;
  std::function<Status(const std::filesystem::path&)> start_as_user;  // the logged-in user's launch
};
// After an installation: waits up to 20 s for the agent to take the marker, else starts the window itself.
std::string open_ui_in_user_session(const std::filesystem::path& program, bool wait_for_agent,
                                    const UserSessionEnv& env);

// This process's login session number: the one the service started this agent for
// (OD_AGENT_SESSION), else /proc/self/sessionid; 0 when unknown.
uint32_t own_session();

// One turn of the alive marker: the current time into gui-laeuft.flag (errors ignored).
void touch_ui_alive(const base::Clock& clock);
// The alive marker's thread: a turn every 15 s for the life of the process.
void start_ui_alive_marker();

}  // namespace update
