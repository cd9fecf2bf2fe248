// Sign-in through the system browser: OAuth 2.0 authorization code with PKCE
// (S256) and a loopback redirect to a short-lived listener on 127.0.0.1. The
// code is exchanged for the account token at the relay's HTTP API.
#pragma once

#include <atomic>
#include <expected>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/device_name.hpp"
#include "base/result.hpp"
#include "net/account_session.hpp"

namespace browser_login {

inline constexpr std::string_view kClientId = "ondara-desktop";

// Opens any link in the system browser; the one error is "Browser konnte nicht gestartet werden".
Status open_in_browser(const std::string& url);

// What one attempt may have replaced: the opener (the system browser by default)
// and the waiting limit.
struct LoginOptions {
  std::function<Status(const std::string&)> open = open_in_browser;
  std::chrono::milliseconds wait_limit = std::chrono::seconds(600);
  std::string device;  // empty: this PC's display name
};

// Blocks until the browser came back, the limit passed or `cancel` was set. The
// error texts are the German messages shown to the user.
Result<account::Session> login(const std::string& relay_url, std::string_view lang,
                               const std::atomic<bool>& cancel, const LoginOptions& options = {});

// Pieces of the flow, for their tests.
std::string base64url(std::span<const uint8_t> bytes);
std::string random_token(size_t n);
std::string code_challenge(std::string_view verifier);
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);
std::optional<std::string> query_param(std::string_view query, std::string_view name);
std::string result_page(bool success, std::string_view lang);

// The request target of a loopback request: path and query of the first line's second word.
struct Target {
  std::string path, query;
};
Target request_target(std::string_view request);

// How one callback request ends the wait: keep waiting, or stop with a code or an error.
struct CallbackAnswer {
  std::string status;  // "200 OK", "400 Bad Request", "404 Not Found"
  std::string body;
  enum class Next { Wait, Code, Fail } next = Next::Wait;
  std::string value;  // the code, or the error text
};
CallbackAnswer answer_callback(std::string_view request, std::string_view state, std::string_view lang);

// One HTTP/1.1 answer on an accepted loopback connection; the write error, if any.
std::optional<std::string> write_response(int connection, std::string_view status, std::string_view body);

// The sign-in's outcome from the token answer.
Result<account::Session> session_from_token_answer(long status, std::string_view body);

}  // namespace browser_login
