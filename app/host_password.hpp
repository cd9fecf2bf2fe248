// The host's current password: the one place where it is taken from the
// environment or from the device password file.
#pragma once

#include <string>

namespace app_core {
struct HostState;
}

namespace main {

// With VN_PASSWORD set, the host state's password as the entry put it there.
// Otherwise a stored device password replaces the host state's password when it
// differs; without one the host state's password stays. Returns a copy.
std::string host_password(app_core::HostState& state);

}  // namespace main
