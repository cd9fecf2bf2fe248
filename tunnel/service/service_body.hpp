// The tunnel as it runs in one process: the agent, the allow-list loop and the
// gateway-status task tied together until the stop value turns true.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "tunnel/config/watch.hpp"

namespace activation {
// The tunnel could not start; `code` is the service-specific exit code.
struct StartFailure {
  int code = 0;
  std::string msg;
};
}  // namespace activation

namespace service {

struct Ended {
  std::optional<activation::StartFailure> start_failure;  // else `error` is the body's failure
  Error error{""};
};

bool enrolled(const std::filesystem::path& dir);

// Blocks until the tunnel stopped.
std::expected<void, Ended> run_foreground(allow::Watch<bool>& stop);

}  // namespace service
