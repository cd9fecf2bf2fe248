// Starting the own program file again with administrator rights.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace service {

// Runs the program file elevated through pkexec with the arguments as argv
// items of their own (never through a shell); does not wait for it to end.
// An error when the start fails.
Status run_as_admin(const std::vector<std::string>& args);

}  // namespace service
