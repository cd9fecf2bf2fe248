// Names of the running processes' executables (for spotting other remote-control tools).
#pragma once

#include <string>
#include <vector>

namespace platform {

// Empty when the process list cannot be read.
std::vector<std::string> running_process_names();

}  // namespace platform
