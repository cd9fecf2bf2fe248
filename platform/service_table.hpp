// Service table stand-in for the Service Control Manager: one definition file
// per service ("<name>.json") and, while the supervisor runs it, a run record
// ("<name>.pid": the pid and the process's start time, so a reused pid is never
// taken for the service). Only the operations the uninstaller needs are here:
// whether a service is installed, stopping it and deleting it.
//
// Root folder: set_root() when set, else VN_SERVICE_ROOT, else /var/lib/ondara/services.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::services {

namespace fs = std::filesystem;

struct ServiceDefinition {
  fs::path program;
  std::vector<std::string> args;
  std::string display_name;
};

fs::path table_root();
void set_root(std::optional<fs::path> folder);

// Letters, digits, '-' and '_', 1 to 64 characters; other names are refused.
bool valid_service_name(std::string_view name);

// Writes the definition (the installer's job; tests use it too).
Status create_service(std::string_view name, const ServiceDefinition& def);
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

}  // namespace platform::services
