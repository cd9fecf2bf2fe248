// audit.log in the data folder: one compact JSON line per action, never failing the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace audit {

inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr uint64_t kRotateAbove = 2u << 20;

uint64_t now();
std::string line(std::string_view event, const nlohmann::json& detail);
void log(std::string_view event, nlohmann::json detail);

}  // namespace audit
