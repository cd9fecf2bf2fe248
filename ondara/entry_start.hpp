// Start-up of every ondara process: the steps that run before the command line
// picks a role, and the small one-shot commands the entry carries out itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/host_state.hpp"
#include "app/options.hpp"
#include "app/program_info.hpp"

namespace main {

struct StartUp {
  std::shared_ptr<app_core::HostState> shared;
  std::string identity;           // the machine identity text
  bool env_password_set = false;  // VN_PASSWORD set at all
};

// Steps 4 to 12: relay URL, runtime, identity, password, name, download folder, switches, host state.
StartUp start_up();

// One-shot commands; each returns the exit code.
int run_set_consent(const Args& args, size_t position);
int run_new_password(const Args& args, size_t position);
// --leave-org: asks the relay to take this PC out of its organisation (elevated only).
int run_leave_org(const StartUp& s);
// The line for a command whose subsystem this build does not have.
std::string not_available_line(std::string_view option);

// The headless host: two header lines, then the ID line every 2 s; never returns.
[[noreturn]] void headless_host_loop(const app_core::HostState& shared, bool show_password);
// The ID line; "ID -" while the relay has given no ID (the status then says why).
std::optional<std::string> headless_status_line(const app_core::HostState& shared);

}  // namespace main
