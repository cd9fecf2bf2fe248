// The signalling connection of one meeting: a thread "meetsig" with its own
// single-threaded event loop that connects over WebSocket (TLS for wss://),
// joins the room and then serves server messages, commands and the keep-alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "meet/signal/room.hpp"

namespace meetsig {

// The waits of the connection; tests shorten them instead of sleeping.
struct Timing {
  std::chrono::milliseconds keepalive{15'000};
  std::chrono::milliseconds connect_limit{10'000};  // TCP connect, also each handshake
  std::chrono::milliseconds round_pause{600};
  std::chrono::milliseconds close_limit{5'000};     // waiting for the server's close frame
};

struct ConnectOptions {
  Timing timing;
  std::size_t max_message = 4u << 20;  // largest server message taken
};

// The WebSocket address for a meetings base address.
std::string ws_address(std::string_view base_url);

struct WsTarget {
  bool tls = true;
  std::string host;       // as written (IPv6 literals keep their brackets)
  uint16_t port = 443;
  std::string authority;  // for the Host header
  std::string path;       // request target, "/" at least
};
// Scheme, host and port of a WebSocket address; the error text the connection ends with.
Result<WsTarget> parse_ws_target(std::string_view ws_url);

// Public IPv4 first, then IPv6 and private or loopback IPv4; stable within each group.
std::vector<std::string> rank_candidates(std::vector<std::string> addresses);

Result<MeetSigLink> connect(std::string_view url, std::string_view room, std::string_view pass,
                            std::string_view name, std::string_view vnid, bool e2e, bool remote,
                            const ConnectOptions& opt = {});

}  // namespace meetsig
