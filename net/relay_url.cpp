#include "net/relay_url.hpp"

#include <charconv>

#include "base/files.hpp"

namespace net {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only `s` is lower-cased, so a prefix with a capital letter never matches.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

bool is_plain_ws(std::string_view url) { return starts_with_ci(url, "ws://"); }

bool insecure_relay_allowed() {
  auto v = base::env("VN_ALLOW_INSECURE_RELAY");
  return v && *v == "1";
}

Status check_relay_scheme(std::string_view url) {
  if (is_plain_ws(url) && !insecure_relay_allowed())
    return base::fail("relay " + std::string(url) + " is plain ws:// -- use wss:// or set VN_ALLOW_INSECURE_RELAY=1");
  return base::ok();
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  RelayUrl u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail("relay URL without scheme: " + std::string(url));
  std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme == "wss") u.tls = true;
  else if (scheme == "ws") u.tls = false;
  else return base::fail("relay URL scheme not supported: " + scheme);
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  // Looks at the authority only, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return base::fail("relay URL must not carry user information");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("relay URL with a broken IPv6 address");
    // For [::1]:8443 the host becomes ::1 and `after` holds ":8443".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("relay URL with a broken port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::fail("relay URL without host");
  u.host = std::string(host);
  u.port = u.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first non-digit, so the end check is what refuses "80x". The range
    // test must precede the cast, which would turn 65537 into 1.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return base::fail("relay URL with a broken port: " + std::string(port));
    u.port = static_cast<uint16_t>(v);
    // An explicit :443 on wss still counts as the default port.
    u.default_port = u.port == (u.tls ? 443 : 80);
  }
  return u;
}

}  // namespace net
