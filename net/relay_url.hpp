// Relay URLs: the ws/wss parts net::connect needs and the plain-text rule
// shared by the WebSocket link and the HTTP API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace net {

struct RelayUrl {
  bool tls = true;
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // 443 for wss, 80 for ws when the URL names none
  std::string target;  // path and query, "/" at least
  bool default_port = true;
};

// Accepts ws:// and wss:// in any letter case; every other scheme is an error.
Result<RelayUrl> parse_relay_url(std::string_view url);

// True when the URL's scheme is ws (any case).
bool is_plain_ws(std::string_view url);

// VN_ALLOW_INSECURE_RELAY set to exactly "1".
bool insecure_relay_allowed();

// The error for a plain ws:// URL without the switch; ok otherwise.
Status check_relay_scheme(std::string_view url);

// Lower-cased copy of ASCII text.
std::string ascii_lower(std::string_view s);

// True when `s` starts with the lower-case `prefix` in any letter case (URL schemes).
bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace net
