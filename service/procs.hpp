// Process and shell utilities shared by the installer, the service and the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace procs {

namespace fs = std::filesystem;

// From `position` on, the first name that is another remote-control program
// (trimmed, ASCII lower case, with or without ".exe"); `position` moves behind it.
std::optional<std::string> find_other_remote_tool(std::span<const std::string> names, size_t& position);

// Ends the processes whose program file lies directly in `folder` (not the own
// process, not `spared`, not the tunnel program); "<pid> (<path>)" for each one ended.
std::vector<std::string> stop_folder_processes(const fs::path& folder, pid_t own_pid,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10),
                                               pid_t spared = 0);

// Files the service deletes at its next start ("pending-delete.txt" in the machine folder).
fs::path pending_delete_file();
// Adds `path` to the list; 0 or an errno value.
int delete_on_reboot(const fs::path& path);
// Works the list off: deleted or gone entries leave it, the others stay.
void run_pending_deletes();

// The LocalSystem stand-in: the effective user is root.
bool is_local_system();

}  // namespace procs

namespace setup {

enum class StdHandle { Input, Output, Error };
// Console handles are always there on this system.
inline void ensure_std_handle(StdHandle) {}

// Starts `argv` detached (no shell, standard streams on /dev/null) and does not wait.
Status spawn_cmd(const std::vector<std::string>& argv);

// The .desktop shortcut to `target` with `description` as its name and comment.
Status create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                       std::string_view description);

}  // namespace setup

namespace service {

// The running program's path; "vantora.exe" when it cannot be read.
std::string exe_path_text();

}  // namespace service
