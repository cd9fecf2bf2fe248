// The PC's id as ondara publishes it in its machine-wide state.json (read only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ondara_id {

std::filesystem::path state_path();
Result<std::string> parse_state(std::string_view text);
Result<std::string> read_from(const std::optional<std::filesystem::path>& path);

}  // namespace ondara_id
