// od-relay's network side: one listener that serves the JSON API under /vn/
// and the WebSocket endpoint /vn/ws, over TLS or (with --insecure) plain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "relay/options.hpp"

namespace relay {

// Serves until SIGINT or SIGTERM; the error when it could not start.
Status run_server(const ServerOptions& opt);

}  // namespace relay
