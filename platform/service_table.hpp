// Service table stand-in for the Service Control Manager: one definition file
// per service ("<name>.json") and, while its supervisor runs it, a run record
// ("<name>.pid": the pid and the process's start time, so a reused pid is never
// taken for the service). A started service gets a supervisor process of its
// own ("<name>.host" record, control socket "<name>.sock", last status in
// "<name>.status") that spawns the program, carries its status reports and
// controls, and restarts it by the failure actions. It holds "<name>.lock" from its
// start to its end. A running service that is deleted is marked ("<name>.delete")
// and goes once no supervisor holds its lock: its supervisor deletes it as it ends,
// or whoever looks at the table next.
//
// Root folder: set_root() when set, else VN_SERVICE_ROOT, else the machine data folder + ondara/services.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::services {

namespace fs = std::filesystem;

struct FailureActions {
  uint32_t reset_period_s = 0;
  std::vector<uint32_t> restart_delays_ms;  // one per failure; the last repeats
  // Also a STOPPED report with a non-zero Win32 exit code counts as a failure, not only an end without one.
  bool on_non_crash_failures = false;
  bool operator==(const FailureActions&) const = default;
};

// The failures of one supervision, counted for the restart delays.
struct FailureCount {
  uint32_t failures = 0;
  std::chrono::steady_clock::time_point last{};
};
// After the service program ended (`reported_stop`: with a STOPPED report carrying `win32_exit`):
// the wait before its restart by the failure actions, or none. Counts the failure in `count`;
// the count starts again once `reset_period_s` passed without a failure.
std::optional<std::chrono::milliseconds> restart_delay(const FailureActions& fa, bool reported_stop, uint32_t win32_exit,
                                                        FailureCount& count, std::chrono::steady_clock::time_point now);

inline constexpr uint32_t kStartAuto = 2, kStartDemand = 3, kStartDisabled = 4;

struct ServiceDefinition {
  fs::path program;
  std::vector<std::string> args;
  std::string display_name;
  std::string description;
  uint32_t start_type = kStartDemand;
  FailureActions failure_actions;
  // NAME=value lines added to the service's environment.
  std::vector<std::string> env;
  // The user the program runs as (its uid, gid and groups, no capabilities); empty: root.
  std::string account;
  bool operator==(const ServiceDefinition&) const = default;
};

// Service states and controls with their Windows numbers.
inline constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
inline constexpr uint32_t kControlStop = 1, kControlInterrogate = 4, kControlShutdown = 5,
                          kControlSessionChange = 14;
inline constexpr uint32_t kAcceptStop = 0x1, kAcceptShutdown = 0x4, kAcceptSessionChange = 0x80;
inline constexpr uint32_t kOwnProcess = 0x10;

// System error codes the manager answers with.
inline constexpr uint32_t kErrAccessDenied = 5, kErrInvalidControl = 1052, kErrAlreadyRunning = 1056,
                          kErrDoesNotExist = 1060, kErrCannotAcceptControl = 1061, kErrNotActive = 1062,
                          kErrControllerConnect = 1063, kErrProcessAborted = 1067, kErrLogonFailed = 1069, kErrMarkedForDelete = 1072,
                          kErrServiceExists = 1073;
// start() from a program whose main does not run supervisors (a test program, say):
// it would only re-run itself.
inline constexpr uint32_t kErrNoSupervisorEntry = 193;

struct SysError {
  uint32_t code = 0;
  std::string text;  // "<message> (os error <code>)"
};
template <class T>
using SysResult = std::expected<T, SysError>;

struct ServiceStatus {
  uint32_t type = kOwnProcess;
  uint32_t state = kStopped;
  uint32_t controls = 0;
  uint32_t win32_exit = 0;
  uint32_t specific_exit = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  pid_t pid = 0;
  bool operator==(const ServiceStatus&) const = default;
};

fs::path table_root();
void set_root(std::optional<fs::path> folder);

// Letters, digits, '-' and '_', 1 to 64 characters; other names are refused.
bool valid_service_name(std::string_view name);

// Writes the definition (the installer's job; tests use it too).
Status create_service(std::string_view name, const ServiceDefinition& def);
// False also for a deleted service whose supervisor has ended: its files go here.
bool is_installed(std::string_view name);
// The supervisor records the process it started for the service.
Status note_running(std::string_view name, pid_t pid);
// The service's process when its run record names a live process with the recorded start time.
std::optional<pid_t> running_pid(std::string_view name);

enum class StopOutcome { NotInstalled, NotRunning, Stopped };
// SIGTERM, then SIGKILL when the process is still there after `grace`.
Result<StopOutcome> stop_service(std::string_view name, std::chrono::milliseconds grace = std::chrono::seconds(10));
// Removes the definition and the run record; false when there was none. Fails
// while the service's process still runs.
Result<bool> delete_service(std::string_view name);
// The table's folder when it holds nothing any more (the uninstaller's last step), and the
// default table's parent folder when that is then empty.
void remove_empty_table();
fs::path default_table_root();

}  // namespace platform::services
