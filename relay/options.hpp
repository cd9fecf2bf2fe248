// od-relay's command line: the server's options and the STUN responder's, read apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "relay/hub.hpp"
#include "relay/meet_rooms.hpp"

namespace relay {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one (printed at start)
  std::filesystem::path data_dir;
  std::filesystem::path releases_dir;  // manifest.json and the packages; empty: DATA/releases
  bool insecure = false;
  std::optional<std::filesystem::path> tls_cert, tls_key;
  std::vector<std::pair<std::string, std::string>> tokens;  // user, token
  HubLimits limits;
  MeetLimits meet_limits;
  std::size_t max_message = 16u << 20;    // largest WebSocket message of a paired session
  std::size_t memory_budget = 256u << 20;  // message bytes held at once, all connections together
  std::size_t max_http_body = 16u << 20;  // largest API request body
  std::size_t max_backlog = 64u << 20;    // bytes queued towards one slow connection
  std::size_t io_threads = 0;             // loops that carry the connections; 0: half the cores, 1 to 4
  std::optional<std::string> media_listen;  // the meeting media side's UDP address
};

// Parses the command line; `help` is set for --help (nothing else is checked then).
Result<ServerOptions> parse_options(int argc, char** argv, bool& help);
const char* usage_text();

// Takes every "--stun HOST:PORT" out of argv (argc shrinks; the last one counts)
// and gives the address; none when the option is absent.
Result<std::optional<std::string>> take_stun_option(int& argc, char** argv);

}  // namespace relay
