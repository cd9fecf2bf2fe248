// The console viewer: `ondara --connect ID PASSWORD [--game] [--monitor N] [--sendfile F] [--nopic-watch]`
// runs the viewer's connect loop and prints the session's status lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "viewer/session/viewer_session.hpp"

namespace app_core {
struct HostState;
}

namespace cli_session {

struct ConnectOptions {
  viewer::SessionOptions session;                   // limits of each session attempt
  std::chrono::milliseconds failure_wait{4000};     // pause after a failure message
  std::chrono::milliseconds poll{20};               // how often the picture size is looked at
};

// `position` is the index of "--connect" in `args` (args[0] is the program path).
// Returns the exit code when the loop has ended; the caller ends the process.
int connect(size_t position, const std::vector<std::string>& args, std::shared_ptr<app_core::HostState> shared);
int connect(size_t position, const std::vector<std::string>& args, std::shared_ptr<app_core::HostState> shared,
            ConnectOptions options);

}  // namespace cli_session
