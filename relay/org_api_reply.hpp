// Answers of the organisation calls: JSON with "ok", refusals with "error".
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "relay/http_routes.hpp"

namespace relay::orgreply {

// The replace handler turns invalid UTF-8 into the replacement character; the default one would
// throw while the answer is being written.
inline ApiResponse reply(unsigned status, const nlohmann::json& j) {
  return {status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
// Set last, so an "ok" already in j is overwritten. j must be an object.
inline ApiResponse ok(nlohmann::json j = nlohmann::json::object()) {
  j["ok"] = true;
  return reply(200, j);
}
inline ApiResponse fail(unsigned status, std::string_view why) { return reply(status, {{"ok", false}, {"error", why}}); }
inline ApiResponse bad(std::string_view why) { return fail(400, why); }
inline ApiResponse store_failed() { return fail(500, "organisation store failed"); }

}  // namespace relay::orgreply
