// JSON of files that other processes or users may have written: a key repeated
// in any object makes the whole text invalid, so two readers can never see two
// different values for one key.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace main {

Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace main
