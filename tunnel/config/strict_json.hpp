// A strict JSON reader: a key given twice in one object is an error, and parse
// errors name line and column. Texts come from files an administrator may edit.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace strictjson {

Result<nlohmann::json> parse(std::string_view text);
// The plain reader's message (with line and column) for a text that is not JSON.
std::string plain_error(std::string_view text);

// Field readers for a strict record: unknown keys and wrong types are errors.
struct Reader {
  const nlohmann::json& obj;
  // "unknown field `k`" for a key outside `known`.
  Status only(std::initializer_list<std::string_view> known) const;
  // Absent or null counts as missing.
  const nlohmann::json* get(std::string_view key) const;
};

Result<int64_t> as_i64(const nlohmann::json& v, std::string_view key);
Result<uint16_t> as_u16(const nlohmann::json& v, std::string_view key);
Result<std::string> as_string(const nlohmann::json& v, std::string_view key);
Result<std::vector<std::string>> as_strings(const nlohmann::json& v, std::string_view key);

}  // namespace strictjson
