// Blocking calls to the relay's HTTPS JSON API. The token travels in the
// authorization header; replies and errors never carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace account {

struct Reply {
  uint16_t status = 0;
  std::string body;  // empty for statuses of 400 and above
};

inline constexpr std::size_t kMaxReplyBody = 10u << 20;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_body = kMaxReplyBody;
  bool keep_error_body = false;  // read the body of statuses >= 400 too
};

// "wss://h/vn/ws" -> "https://h/vn"; "ws://" -> "http://" (scheme in any case).
std::string relay_http_base(std::string_view relay_url);
std::string relay_api_url(std::string_view relay_url, std::string_view path);
std::string account_url(std::string_view relay_url, std::string_view path);

// POST of a JSON text without a token.
Result<Reply> post_json(const std::string& url, std::string_view body_text, const HttpOptions& opt = {});

// One API call by path; refuses a plain ws:// relay unless VN_ALLOW_INSECURE_RELAY=1.
Result<Reply> relay_api_call(std::string_view relay_url, std::string_view path, std::string_view token,
                             std::optional<std::string_view> body_text, const HttpOptions& opt = {});

// The header form; after a 401 over HTTPS one retry with the token in the query
// (for relays that predate the header). The retry is decided anew for every call.
Result<Reply> relay_api_request(const std::string& url, std::string_view token,
                                std::optional<std::string_view> body_text, const HttpOptions& opt = {});

// One HTTP exchange: POST with a body, GET without. Plain http:// only with
// VN_ALLOW_INSECURE_RELAY=1, like a plain ws:// relay.
Result<Reply> send_request(const std::string& url, std::optional<std::string_view> token,
                           std::optional<std::string_view> body_text, const HttpOptions& opt = {});

// Percent-encoding for the query form: unreserved characters stay.
std::string query_encode(std::string_view s);

Error unreadable_answer(std::string_view read_error);
Error http_error(std::string_view client_error);
Error json_error(std::string_view json_error);
Error pending_answer_unreadable(std::string_view json_error);

}  // namespace account
