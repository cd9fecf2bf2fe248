// The tunnel as it runs in one process: the agent, the allow-list loop and the
// gateway-status task tied together until the stop value turns true.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "tunnel/config/watch.hpp"
#include "tunnel/service/activation.hpp"

namespace service {

using Ended = activation::BodyError;

bool enrolled(const std::filesystem::path& dir);

// What a start loads before the tunnel runs: configuration, device key, allow-list settings.
struct Prepared;
// Nothing (audited as an idle exit) when the PC is not enrolled; a start failure when a piece is unreadable.
std::expected<std::shared_ptr<const Prepared>, Ended> prepare();
// Blocks until the tunnel stopped.
std::expected<void, Ended> run_prepared(const Prepared& p, allow::Watch<bool>& stop);
// prepare, then run_prepared.
std::expected<void, Ended> run_foreground(allow::Watch<bool>& stop);

}  // namespace service
