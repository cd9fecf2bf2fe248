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
};
// Reads gui-neustart.flag: stale ones go, fresh ones reopen the window here or stay for another agent.
void reopen_ui_after_update(const ReopenEnv& env);

// One turn of the alive marker: the current time into gui-laeuft.flag (errors ignored).
void touch_ui_alive(const base::Clock& clock);

}  // namespace update
