// The console viewer: `ondara --connect ID PASSWORD [--game] [--monitor N] [--sendfile F] [--nopic-watch]`
// runs the viewer's connect loop and prints the session's status lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace app_core {
struct HostState;
}

namespace cli_session {

// `position` is the index of "--connect" in `args` (args[0] is the program path). Never returns
// in the program; the exit code is returned for tests.
int connect(size_t position, const std::vector<std::string>& args, std::shared_ptr<app_core::HostState> shared);

}  // namespace cli_session
