// JSON of files that other processes or users may have written: a key repeated
// in any object makes the whole text invalid, so two readers can never see two
// different values for one key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace main {

Result<nlohmann::json> parse_json_strict(std::string_view text);
// A whole number from 0 to `max`; none for a negative, fractional or non-number value.
std::optional<uint64_t> strict_unsigned(const nlohmann::json& v, uint64_t max = UINT64_MAX);

// Objects and arrays nested at most `limit` deep (strings are skipped), so deep
// nesting is refused before a parser sees it.
bool json_nesting_ok(std::string_view text, int limit);

}  // namespace main
