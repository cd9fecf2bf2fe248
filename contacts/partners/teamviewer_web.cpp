/*
 * Fetches groups and devices from the TeamViewer web API and turns them into list entries.
 * web_import is the task body: it calls api_get twice, has read_groups build a name lookup from
 * the first answer, and read_devices uses that lookup while converting the second. Errors travel
 * as Result texts until web_import packs them into Failed. Its last step is finish_task, which
 * also frees `busy` for the next task.
 */
#include "contacts/partners/teamviewer_web.hpp"

#include <algorithm>

#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_store.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "net/relay_url.hpp"

namespace teamviewer {
namespace {

using nlohmann::json;

constexpr std::string_view kUnreachable = "nicht erreichbar: ";

// A missing key, or a value that is not a string, is an empty text.
std::string text_at(const json& o, const char* key) { return main::json_string(o, key); }

std::string unreachable(std::string_view why) { return i18n::tr_fmt("TeamViewer nicht erreichbar: {}", why); }

}  // namespace

std::string api_endpoint() {
  std::string e = base::env("VN_TEAMVIEWER_API").value_or("");
  // A value of nothing but white space counts as unset. The slashes are cut below because api_get
  // appends "/api/v1" with its own.
  if (base::trim_unicode(e).empty()) e = "https://webapi.teamviewer.com";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

Result<json> api_get(std::string_view resource, std::string_view token, const account::HttpOptions& opt) {
  std::string base_url = api_endpoint();
  // The token must never travel in clear.
  if (net::ascii_lower(base_url.substr(0, 8)) != "https://")
    return base::fail(unreachable("VN_TEAMVIEWER_API is not an https:// address"));
  std::string url = base_url + "/api/v1" + std::string(resource);
  auto reply = account::send_request(url, base::trim_unicode(token), std::nullopt, opt);
  if (!reply) {
    const std::string& why = reply.error().text();
    // The German prefix is cut before the new text goes around the reason, so "nicht erreichbar:
    // X" becomes "TeamViewer nicht erreichbar: X" and does not say it twice. Other transport
    // errors pass through unchanged.
    if (why.starts_with(kUnreachable)) return base::fail(unreachable(std::string_view(why).substr(kUnreachable.size())));
    return std::unexpected(reply.error());
  }
  if (reply->status == 401 || reply->status == 403)
    return base::fail(std::string(
        i18n::tr_literal("TeamViewer lehnt das Token ab (Rechte: \"Computer & Kontakte - Einträge anzeigen\").")));
  if (reply->status >= 400) return base::fail("TeamViewer API: HTTP " + std::to_string(reply->status));
  // nlohmann's parse throws on malformed text; the catch turns that into a failed Result like the
  // other errors here.
  try {
    return json::parse(reply->body);
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
}

std::map<std::string, std::string> read_groups(const json& answer) {
  std::map<std::string, std::string> groups;
  for (const json& g : main::json_array(answer, "groups")) groups[text_at(g, "id")] = text_at(g, "name");
  return groups;
}

std::vector<Entry> read_devices(const json& answer, const std::map<std::string, std::string>& groups, uint64_t now) {
  std::vector<Entry> out;
  for (const json& d : main::json_array(answer, "devices")) {
    std::string raw;
    for (const char* key : {"remotecontrol_id", "teamviewer_id", "teamviewerId"})
      if (raw = text_at(d, key); !raw.empty()) break;
    auto id = parse_id(raw);
    if (!id) continue;  // the later candidates are not tried
    Entry e;
    e.id = *id;
    // Lower-cased so that "Online" matches too. A state other than these two leaves `online`
    // empty, which means unknown.
    std::string state = friends::lower_case(text_at(d, "online_state"));
    if (state == "online") e.online = true;
    else if (state == "offline") e.online = false;
    e.name = first_chars(text_at(d, "alias"), 80);
    if (auto g = groups.find(text_at(d, "groupid")); g != groups.end()) e.group = first_chars(g->second, 80);
    e.note = first_chars(text_at(d, "description"), 500);
    e.seen = e.at = now;
    // Erasing before appending makes the later of two devices with one ID win and take the later
    // place: A, B, A gives B, A.
    std::erase_if(out, [&](const Entry& x) { return x.id == e.id; });
    out.push_back(std::move(e));
  }
  return out;
}

void web_import(std::string token, std::shared_ptr<std::atomic<bool>> busy, std::shared_ptr<TeamViewerPanel::Slot> result,
                const account::HttpOptions& opt) {
  // The lambda is called on the spot, so each early return becomes the outcome and still reaches
  // finish_task below; returning from web_import itself would leave `busy` set.
  auto outcome = [&]() -> TeamViewerResult {
    std::string_view t = base::trim_unicode(token);
    if (t.empty()) return Failed{std::string(i18n::tr_literal("Bitte zuerst das TeamViewer-Token eintragen."))};
    // A failed groups call only leaves the groups empty.
    auto groups_answer = api_get("/groups", t, opt);
    auto devices_answer = api_get("/devices", t, opt);
    if (!devices_answer) return Failed{devices_answer.error().text()};
    auto groups = groups_answer ? read_groups(*groups_answer) : std::map<std::string, std::string>{};
    auto devices = read_devices(*devices_answer, groups, partners::unix_now());
    // Devices whose ID parse_id refuses are already gone here, so an answer holding only such
    // devices is reported as empty too.
    if (devices.empty()) return Failed{std::string(i18n::tr_literal("TeamViewer meldet keine Geräte für dieses Token."))};
    return Devices{std::move(devices)};
  }();
  std::fill(token.begin(), token.end(), '\0');
  finish_task(*busy, *result, std::move(outcome));
}

}  // namespace teamviewer
