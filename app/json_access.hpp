// Accessors that pick fields out of untyped relay JSON and never fail: a missing
// key, a mistyped value or a value that is not an object gives a fixed default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace main {

using Json = nlohmann::json;

uint64_t json_u64(const Json& value, std::string_view key);
// Strings as they are, numbers in decimal form ("2.0" for a whole float).
std::string json_text(const Json& value, std::string_view key);
// Strings only.
std::string json_string(const Json& value, std::string_view key);
std::vector<std::reference_wrapper<const Json>> json_array(const Json& value, std::string_view key);
std::vector<std::string> json_string_list(const Json& value, std::string_view key);
// The boolean member `online`; none when it is missing or not a boolean.
std::optional<bool> json_online(const Json& value);

// Text for use between double quotes in hand-built JSON.
std::string json_escape(std::string_view text);

// Turns one relay API reply (HTTP status and body text) into a JSON value or a
// user-facing error: 200 gives the reply unless its `ok` is false; 401 "nicht
// angemeldet"; otherwise the relay's `error` text or "HTTP <status>".
Result<Json> check_relay_reply(int status, std::string_view body);

// One HTTP reply of the relay API: the status and the body text.
struct RelayApiReply {
  int status = 0;
  std::string body;
};
// The relay API call itself (a GET without a body, a POST with it); its errors
// are transport failures and unreadable replies.
using RelayApiCall = std::function<Result<RelayApiReply>(std::string_view relay_url, std::string_view path,
                                                         std::string_view token, const std::optional<std::string>& body)>;
// Sends `body` (compact JSON) through `call` and checks the reply; the call's
// own errors come back unchanged.
Result<Json> relay_json_call(const RelayApiCall& call, std::string_view relay_url, std::string_view path,
                             std::string_view token, const Json* body);

// True for objects whose `t` is one of the session-level kinds.
bool is_session_message(const Json& value);

// The picture interval of in-meeting remote control: the override, else VN_RTC_PICTURE_MS, else 15 s.
std::chrono::milliseconds rtc_picture_interval();
// Set once by the in-meeting control test mode; 0 clears it.
void set_rtc_picture_override(uint64_t ms);
// False only when VN_RTC_CONTROLLER is exactly "0".
bool rtc_controller_enabled();

// An unsigned decimal with an optional leading '+', digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace main
