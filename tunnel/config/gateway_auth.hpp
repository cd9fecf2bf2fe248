// gateway-auth.json: kept while gateways keep refusing the device's TLS identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace gateway_auth {

inline constexpr uint32_t kThreshold = 3;

std::string line(uint32_t count, uint64_t first_ts, uint64_t last_ts);
Status write(const std::filesystem::path& dir, uint32_t count, uint64_t first_ts, uint64_t last_ts);
void clear(const std::filesystem::path& dir);

struct Tracker {
  uint64_t first_ts = 0;
  // The audit event to write for this change of the refusal count, if any.
  std::optional<std::string> apply(const std::filesystem::path& dir, uint32_t prev, uint32_t cur, uint64_t now);
};

}  // namespace gateway_auth
