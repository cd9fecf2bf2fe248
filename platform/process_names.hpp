// Names of the running processes' executables (for spotting other remote-control tools).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Whether process `pid` sees the same files as this one (the same mount namespace). A
// process of a container or another private namespace runs another installation, even
// where its program has the same path; false when that cannot be read.
bool sees_same_files(pid_t pid);

// Empty when the process list cannot be read.
std::vector<std::string> running_process_names();

}  // namespace platform
