/*
 * Refuses JSON that repeats a key, checks whole numbers and measures nesting. The functions share
 * no state. parse_json_strict sets no depth limit of its own, so json_nesting_ok has to run on the
 * raw text first where depth matters.
 */
#include "app/json_strict.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace main {

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  using nlohmann::json;
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::optional<std::string> repeated;  // the first key seen twice
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // Keys are compared per object: {"a":{"a":1}} passes, {"a":1,"a":2} fails, where the
        // parser alone would silently keep one value.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded()) return base::fail("not JSON");
  if (repeated) return base::fail("duplicate field `" + *repeated + "`");
  return j;
}

std::optional<uint64_t> strict_unsigned(const nlohmann::json& v, uint64_t max) {
  uint64_t u = 0;
  // A parsed non-negative number is unsigned, but one set in code from an int is signed, hence the
  // second test. 2.0 is a float and gives none.
  if (v.is_number_unsigned()) u = v.get<uint64_t>();
  else if (v.is_number_integer() && v.get<int64_t>() >= 0) u = uint64_t(v.get<int64_t>());
  else return std::nullopt;
  if (u > max) return std::nullopt;
  return u;
}

bool json_nesting_ok(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') --depth;
  }
  return true;
}

}  // namespace main
