// The manager's client side: table changes (root only), start, controls and
// queries; controls travel to the service's supervisor over its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/service_table.hpp"

namespace platform::services {

struct RunRecord;

SysError sys_error(uint32_t code);
std::string sys_error_text(uint32_t code);

// The manager's operations. Only root changes the table (error 5 otherwise).
SysResult<void> create(std::string_view name, const ServiceDefinition& def);  // 1073 when it exists
SysResult<ServiceDefinition> open(std::string_view name);                       // 1060 when missing
SysResult<void> change_config(std::string_view name, const ServiceDefinition& def);
// Deletes a stopped service at once; a running one is marked and goes when it stops.
SysResult<void> remove(std::string_view name);
// Waits (up to `limit`) while the service is marked for deletion and has not gone yet;
// 1072 when it is still there then. A service not marked passes at once.
SysResult<void> wait_out_deletion(std::string_view name, std::chrono::milliseconds limit);
// After remove(): waits for the service to go, asking it to stop again whenever it runs
// (it could not take a stop while it started); the program of one still there after
// `limit` is ended (its supervisor then deletes it), and a supervisor that does not answer
// goes too. 1072 when even that leaves it.
SysResult<void> finish_deletion(std::string_view name, std::chrono::milliseconds limit);
// Starts the supervisor, which starts the program (1056 when it runs already). The
// supervisor is this program re-run, so only a program that called
// run_supervisor_if_asked() first can start one (kErrNoSupervisorEntry otherwise).
SysResult<void> start(std::string_view name);
// Sends a control through the supervisor; the status after the service's handler ran.
SysResult<ServiceStatus> control(std::string_view name, uint32_t control);
SysResult<ServiceStatus> query(std::string_view name);
// Polls `query` until the state is `state` or `limit` passed.
SysResult<ServiceStatus> wait_for_state(std::string_view name, uint32_t state, std::chrono::milliseconds limit);

// The systemd unit that starts an automatic service at boot (its supervisor in the
// foreground), and whether systemd runs here at all: it made its runtime folder
// (OD_SYSTEMD_RUN_DIR when set, else /run/systemd/system), as sd_booted() checks.
std::string boot_unit_text(std::string_view name, const fs::path& supervisor_program, const fs::path& table);
bool systemd_runs();
bool systemd_runs(const fs::path& runtime_dir);
// Where boot units go: OD_SYSTEMD_UNIT_DIR when set, else /etc/systemd/system.
fs::path boot_unit_dir();
// Writes the unit `unit_file` (for example "ondara.service") for the service, tells
// systemd (`systemctl daemon-reload`) and enables it for multi-user.target (`systemctl
// enable`, and its wants link), only where `systemd` says systemd runs; the result tells
// whether it wrote one.
Result<bool> install_boot_unit(std::string_view name, std::string_view unit_file, const fs::path& program, bool systemd);
// `systemctl start` of the unit: the service then runs as the unit's.
Status start_boot_unit(std::string_view unit_file);
// Where systemd runs, stops and disables the unit; then removes the unit and its
// enabling link and reloads. Nothing there is no failure.
Status remove_boot_unit(std::string_view unit_file);
// systemctl (looked up in PATH) with `args`, output discarded; its exit code.
Result<int> systemctl(const std::vector<std::string>& args);

// The check of a status line from a service program (tests feed it junk).
std::optional<ServiceStatus> parse_status_line_for_test(std::string_view line);

// Not for use outside platform/: the supervisor and the table use these.
// The supervisor's own record: alive when it names a live process.
std::optional<RunRecord> live_supervisor(std::string_view name);
bool stop_through_supervisor(std::string_view name, std::chrono::milliseconds grace);
std::string status_line(const ServiceStatus& st);
std::optional<ServiceStatus> parse_status_line(std::string_view line);

}  // namespace platform::services
