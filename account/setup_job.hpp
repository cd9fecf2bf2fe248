// The pending setup job: pending-setup.json, which the installer leaves for the
// process that hosts this PC once the relay has given it its ID; the settings a
// redeemed code brings; and the silent installation command for a code.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/setup_claim.hpp"
#include "app/host_state.hpp"
#include "base/result.hpp"

namespace setup_service {

struct Job {
  std::string code;
  std::string name;     // already cleaned; empty when none was given
  std::string consent;  // "ask", "unattended" or empty
  uint64_t at = 0;      // Unix seconds of writing
};

// Trimmed, 6 to 24 bytes of ASCII letters, digits, '-' and '_'.
bool code_ok(std::string_view code);

// The machine folder's pending-setup.json; the configuration folder's without one.
std::filesystem::path pending_setup_path();
// The file's text: pretty-printed, keys code, name, consent, at.
std::string job_text(const Job& job);
// Leading byte-order marks and white space allowed, unknown keys skipped; none for
// a repeated key, a wrong type, no code or a code that breaks the rule.
std::optional<Job> parse_job(std::string_view text);
// Whether a job file there may be trusted: the file and its folder belong to root
// or to this user, and neither group nor others can write them.
bool job_file_trusted(const std::filesystem::path& file);
// None when missing, unreadable, untrusted or invalid.
std::optional<Job> read_pending_setup();
// Creates the folder, then replaces the file through a temporary file and a rename.
Status write_pending_setup(const Job& job);
Status remove_pending_setup();

// Device name, password, consent mode and indicator of a redeemed code; each
// failed step logs its line and the next still runs; ends with the summary line.
void apply_setup_settings(std::string_view consent_word, const account::SetupClaimReply& reply, std::string_view id,
                          std::string_view name, const std::function<void(const std::string&)>& log);

// Called after every `registered`: starts the redeem thread when this process is
// the one to redeem, the PC has its ID and none runs. True when it started one.
bool start_pending_setup(std::shared_ptr<app_core::HostState> shared);
// Whether the program's service is installed (it then redeems the job itself).
using ServiceInstalled = std::function<bool()>;
void set_service_check_for_tests(ServiceInstalled check);

// The PowerShell line that downloads the program and installs it with the code;
// none for a code that breaks the rule or a download address that is not https.
std::optional<std::string> install_command(std::string_view code, bool unattended);
// The built-in update feed's address, whose "/version" the download replaces.
std::string_view builtin_feed_address();

}  // namespace setup_service

namespace cli_tools {
// The argument after the first one equal to `option`; none when absent or last.
std::optional<std::string> option_value(int argc, const char* const* argv, std::string_view option);
}  // namespace cli_tools

namespace main {
// Milliseconds since the process's time origin (fixed at its first use).
uint64_t now_ms();
}  // namespace main
