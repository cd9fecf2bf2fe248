// One device-signed JSON POST to the relay's tunnel API, and the relay's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace submit {

inline constexpr std::string_view kBuiltinRelay = "wss://relay.brenvik.net/vn/ws";
inline constexpr std::size_t kMaxBody = 65536;

struct Reply {
  nlohmann::json body;  // null when unreadable or not JSON
  uint16_t status = 0;
  bool ok() const;
  std::string describe() const;
};

std::string relay_base();
std::string base_url(std::string_view relay);
std::string enrol_url();
std::string allow_url();

// Statuses of 4xx and 5xx are answers; an error only when no HTTP answer came.
Result<Reply> post(const std::string& url, const nlohmann::json& body);

}  // namespace submit
