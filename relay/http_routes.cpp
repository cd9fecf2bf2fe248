/*
 * Answers the small JSON routes under /vn/ and holds the text helpers they need. handle_api splits
 * the target at '?', picks a route by its exact path and, for the echo routes, turns a token from
 * the header or the query into a user through the caller's TokenLookup. A missing token and an
 * unknown one get the same 401. The code keeps no state between requests.
 */
#include "relay/http_routes.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace relay {
namespace {

using nlohmann::json;

// Invalid UTF-8 inside a string is replaced instead of making dump throw, so an answer built from
// request data, such as the path in echo, does not fail on it.
ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiResponse unauthorized() { return reply(401, {{"error", "unauthorized"}}); }

ApiResponse echo(const ApiRequest& req, const std::string& user, const char* how) {
  if (!base::is_valid_utf8(req.body)) return reply(400, {{"error", "body is not UTF-8"}});
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  return reply(200, {{"auth", how}, {"user", user}, {"method", req.method}, {"path", path}, {"body", req.body}});
}

}  // namespace

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A plus sign becomes a space and %41 becomes 4 * 16 + 1 = 65, 'A'. The result is raw bytes and
// need not be UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i] == '+' ? ' ' : s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

ApiResponse handle_api(const ApiRequest& req, const TokenLookup& users) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();

  if (path == "/vn/health") {
    if (req.method != "GET") return reply(405, {{"error", "method not allowed"}});
    return reply(200, {{"ok", true}, {"service", "od-relay"}});
  }
  if (path == "/vn/echo") {
    auto token = bearer_token(req.authorization);
    if (!token) return unauthorized();
    auto user = users(*token);
    if (!user) return unauthorized();
    return echo(req, *user, "header");
  }
  // The token-in-query form of older clients, kept so they can be tested.
  if (path == "/vn/echo-legacy") {
    auto token = query_value(query, "token");
    if (!token) return unauthorized();
    auto user = users(*token);
    if (!user) return unauthorized();
    return echo(req, *user, "query");
  }
  return reply(404, {{"error", "not found"}});
}

// The first part with the key decides, even if its value is broken. Keys are compared undecoded, a
// part without '=' is skipped, and "token=" gives an empty text, not none.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view h) {
  // The scheme is case-insensitive and may be followed by more than one space.
  constexpr std::string_view p = "Bearer";
  // The size test comes first because h[p.size()] reads the character after the scheme;
  // "Bearertoken" fails there for want of a space.
  if (h.size() <= p.size() || !base::ascii_iequal(h.substr(0, p.size()), p) || h[p.size()] != ' ') return std::nullopt;
  h.remove_prefix(p.size());
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.empty()) return std::nullopt;
  return std::string(h);
}

}  // namespace relay
