// The JSON API under /vn/ (plain records in and out; the server does the wire).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

struct ApiRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string authorization;
  std::string body;
  std::string remote = {};  // the peer's address, for limits per address
  std::string if_none_match{};
};

struct ApiResponse {
  unsigned status = 200;
  std::string body;  // JSON
  std::string content_type = "application/json";
  std::string etag{};  // sent as ETag when set
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header lines
};

// The user of a token, none for an unknown one.
using TokenLookup = std::function<std::optional<std::string>(std::string_view token)>;

ApiResponse handle_api(const ApiRequest& req, const TokenLookup& users);

// The text with & < > " ' written as HTML entities.
std::string html_escape(std::string_view s);

// Percent-decoding of a query value; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view s);

// The decoded value of `key` in a query string, none when absent or broken.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The token of a Bearer header (the scheme in any case); none for any other header.
std::optional<std::string> bearer_token(std::string_view header);

}  // namespace relay
