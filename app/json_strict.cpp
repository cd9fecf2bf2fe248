#include "app/json_strict.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace main
