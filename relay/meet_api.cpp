/*
 * Serves the JSON calls under /api/meeting: creating a meeting, reading it, listing its
 * participants and reopening it. handle_meeting_api passes an immediate answer to done; creating
 * and listing can instead hand work to the hash workers or the PasswordGate, return none and let a
 * callback call done later. Those callbacks hold references to the table or the rooms, which must
 * therefore outlive them, and copies of the request data they use.
 */
#include "relay/meet_api.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace relay {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kBusyRetry{1};  // when the hash workers have no room

ApiResponse reply(unsigned status, const json& j) { return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)}; }
ApiResponse error(unsigned status, std::string_view why) { return reply(status, {{"error", why}}); }

std::optional<std::string> bearer_user(const ApiRequest& req, const TokenLookup& users) {
  auto token = bearer_token(req.authorization);
  if (!token) return std::nullopt;
  return users(*token);
}

std::optional<ApiResponse> create(const ApiRequest& req, const TokenLookup& users, MeetingTable& table,
                                  const MeetApiLimits& lim, const HashWorkers& workers,
                                  const std::function<void(ApiResponse)>& done) {
  auto user = bearer_user(req, users);
  if (!user) return error(401, "unauthorized");
  if (req.body.size() > lim.max_body) return error(413, "body too large");
  if (!base::is_valid_utf8(req.body)) return error(400, "body is not UTF-8");
  json b = json::parse(req.body, nullptr, false);
  if (b.is_discarded() || !b.is_object()) return error(400, "body is not a JSON object");
  // A missing or null field is accepted and leaves the text empty; only another type, such as a
  // number, makes this return false.
  auto text_field = [&](const char* key, std::string& out) {
    auto it = b.find(key);
    if (it == b.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string title, termin;
  if (!text_field("titel", title) || !text_field("termin_text", termin)) return error(400, "fields must be texts");
  // The limits are in bytes, so "ü" counts as two.
  if (title.size() > lim.max_title_bytes || termin.size() > lim.max_termin_bytes) return error(400, "text too long");
  // Runs before the count, so rows it removes no longer use up the user's limit.
  table.remove_aged();
  if (table.live_count_for_owner(*user) >= lim.max_meetings_per_user) return error(429, "too many meetings");
  // The password's hash is made by the workers; the row is stored back on the loop.
  auto store = [&table, lim, owner = *user, title, termin, done](MeetingSecret secret) {
    // Several requests can pass the first count while their hashes are being made. With a limit of
    // 5 and 4 live meetings, two may get this far; the first is stored and the second gets 429.
    if (table.live_count_for_owner(owner) >= lim.max_meetings_per_user) return done(error(429, "too many meetings"));
    auto c = table.create(owner, title, termin, std::move(secret));
    if (!c) return done(error(500, "meeting not stored"));
    done(reply(200, {{"id", c->row.id},
                     {"titel", c->row.title},
                     {"passwort", c->password},
                     {"termin_text", c->row.termin_text},
                     {"e2e", ""}}));
  };
  // When the workers have no room, the answer comes at once, with a Retry-After of one second.
  if (!run_off_loop<MeetingSecret>(workers, new_meeting_secret, std::move(store))) return too_many_tries(kBusyRetry);
  return std::nullopt;
}

// The answer, or none when a password check answers later.
std::optional<ApiResponse> meeting_request(const ApiRequest& req, const TokenLookup& users, MeetingTable& table,
                                           MeetRooms& rooms, PasswordGate& gate,
                                           const std::function<void(ApiResponse)>& done, const MeetApiLimits& lim,
                                           const HashWorkers& workers) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (path == "/api/meeting") {
    if (req.method != "POST") return error(405, "method not allowed");
    return create(req, users, table, lim, workers, done);
  }
  // The path must start with "/api/meeting/", which is_meeting_api_path can test beforehand;
  // substr would throw on a shorter one. "/api/meeting/abc/reopen" gives the id "abc" and the sub
  // "/reopen", slash included.
  std::string_view rest = path.substr(std::string_view("/api/meeting/").size());
  std::string_view id = rest.substr(0, rest.find('/'));
  std::string_view sub = id.size() < rest.size() ? rest.substr(id.size()) : std::string_view();
  // Only well-formed IDs reach the table; anything with path or SQL characters is unknown.
  if (!is_meeting_id(id)) return error(404, "not found");
  auto row = table.find(id);
  if (!row) return error(404, "not found");
  // A token is optional here: reading and listing work without one, and only /reopen demands a
  // user.
  auto user = bearer_user(req, users);
  bool owner = user && *user == row->owner;

  if (sub.empty()) {
    if (req.method != "GET") return error(405, "method not allowed");
    if (row->ended) return reply(410, {{"ended", true}, {"owner", owner}});
    return reply(200, {{"id", row->id}, {"titel", row->title}, {"termin_text", row->termin_text}});
  }
  if (sub == "/teilnehmer") {
    if (req.method != "GET") return error(405, "method not allowed");
    if (row->ended) return reply(410, {{"ended", true}, {"owner", owner}});
    // A missing or broken pass is refused without asking the gate; an empty one, as in "pass=",
    // still goes there.
    auto pass = query_value(query, "pass");
    if (!pass) return error(403, "wrong password");
    gate.check(req.remote, row->id, row->pass_hash, std::move(*pass),
               [&rooms, id = row->id, done](PasswordVerdict v) {
                 // The wait is tested first, so a caller who is held off does not learn whether
                 // the password was right.
                 if (v.retry_after.count() > 0) return done(too_many_tries(v.retry_after));
                 if (!v.right) return done(error(403, "wrong password"));
                 json arr = json::array();
                 // Read only now, so the list shows who is present when the check ends, not when
                 // the request came.
                 for (const auto& p : rooms.participants(id))
                   arr.push_back({{"name", p.name},
                                  {"host", p.host},
                                  {"audio_muted", p.audio_muted},
                                  {"video_muted", p.video_muted},
                                  {"hand", p.hand},
                                  {"vn", p.vn}});
                 done(reply(200, arr));
               },
               owner ? *user : std::string());
    return std::nullopt;
  }
  // Reopening a meeting that is still live skips the limit, since it adds no live meeting, and
  // still answers 200 if the table accepts it.
  if (sub == "/reopen") {
    if (req.method != "POST") return error(405, "method not allowed");
    if (!user) return error(401, "unauthorized");
    if (!owner) return error(403, "only the creator may reopen");
    // Reopening makes the meeting live again, so it counts against the same limit.
    if (row->ended && table.live_count_for_owner(*user) >= lim.max_meetings_per_user)
      return error(429, "too many meetings");
    if (auto st = table.reopen(id); !st) return error(500, "not stored");
    return reply(200, {{"ok", true}, {"id", row->id}});
  }
  return error(404, "not found");
}

}  // namespace

// The slash in the prefix keeps out paths that merely begin alike, such as "/api/meetings".
bool is_meeting_api_path(std::string_view path) { return path == "/api/meeting" || path.starts_with("/api/meeting/"); }

// The wait goes out twice, in whole seconds: 7 gives retry_after 7 in the body and "7" in the
// Retry-After header.
ApiResponse too_many_tries(std::chrono::seconds retry_after) {
  auto r = reply(429, {{"error", "too many tries"}, {"retry_after", retry_after.count()}});
  r.headers.emplace_back("Retry-After", std::to_string(retry_after.count()));
  return r;
}

void handle_meeting_api(const ApiRequest& req, const TokenLookup& users, MeetingTable& table, MeetRooms& rooms,
                        PasswordGate& gate, std::function<void(ApiResponse)> done, const MeetApiLimits& lim,
                        const HashWorkers& workers) {
  if (auto r = meeting_request(req, users, table, rooms, gate, done, lim, workers)) done(std::move(*r));
}

}  // namespace relay
