// Starting the own program file again with administrator rights.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace service {

// The text of every refused or failed elevation (a cancelled prompt included).
inline constexpr const char* kElevationRefused = "Administrator-Rechte wurden abgelehnt";

// Runs the program file elevated through pkexec (found on PATH) with the arguments as
// argv items of their own (never through a shell), after the caller's folders as
// "--caller-env NAME=VALUE" pairs: pkexec clears the environment, and the elevated copy
// must act on this user's configuration, not root's. Waits for it to end. Fails with
// kElevationRefused when pkexec is missing, the prompt was cancelled (126) or refused
// (127); with the exit code when the elevated program itself failed.
Status run_as_admin(const std::vector<std::string>& args);
// The same for a given program file (tests run the built ondara).
Status run_program_as_admin(const std::string& program, const std::vector<std::string>& args);

// What the elevated copy wrote on its standard output and error (each up to 64 KiB):
// commands that end with 0 after a failure say so there.
struct ElevatedOutput {
  std::string out, err;
};
Result<ElevatedOutput> run_as_admin_output(const std::vector<std::string>& args);
Result<ElevatedOutput> run_program_as_admin_output(const std::string& program, const std::vector<std::string>& args);

// The "--caller-env NAME=VALUE" pairs of the variables that are set here.
std::vector<std::string> caller_env_args();
// Takes the leading "--caller-env NAME=VALUE" pairs out of `args` (after argv[0]) and sets
// them in this process's environment. Only the names caller_env_args passes count; any
// other name or a pair without "=" is an error and sets nothing.
Status adopt_caller_env(std::vector<std::string>& args);
// When this process runs as root for another user (PKEXEC_UID names a user other than
// root), it becomes that user for good, so what it writes belongs to them. Without
// PKEXEC_UID, or for root, nothing changes.
Status become_invoking_user();

}  // namespace service
