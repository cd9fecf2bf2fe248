// Reading the user's device list from TeamViewer's web API with a script token.
// The token is trimmed, sent only in the authorization header, never kept or logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "net/http_api.hpp"

namespace teamviewer {

// VN_TEAMVIEWER_API when set, else TeamViewer's public API host; no trailing "/".
std::string api_endpoint();

// One GET of endpoint + "/api/v1" + `resource`; https:// only. Limits come from `opt`
// (10 s to connect, 60 s in all, 10 MiB of body by default).
Result<nlohmann::json> api_get(std::string_view resource, std::string_view token, const account::HttpOptions& opt = {});

// The "/groups" answer as id -> name; a later id replaces an earlier one.
std::map<std::string, std::string> read_groups(const nlohmann::json& answer);
// The "/devices" answer as entries, at most one per ID (the last wins), seen/at = now.
std::vector<Entry> read_devices(const nlohmann::json& answer, const std::map<std::string, std::string>& groups,
                                uint64_t now);

// The background task: Devices or Failed into `result`, then busy = false.
void web_import(std::string token, std::shared_ptr<std::atomic<bool>> busy,
                std::shared_ptr<TeamViewerPanel::Slot> result, const account::HttpOptions& opt = {});

}  // namespace teamviewer
