// The pending setup job's redeeming: the settings a redeemed code brings, the start
// of the redeem thread, and the silent installation command for a code.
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
#include "app/setup_job_file.hpp"
#include "base/result.hpp"

namespace setup_service {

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
