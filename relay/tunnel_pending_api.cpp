/*
 * Answers a PC's question about its tunnel in one pass. handle() checks the shape of the request,
 * proves the caller by looking up the hash of its secret in the hosts table, applies a rate limit
 * per ID, then reads the device row and may sign an enrol token. Both databases are reached only
 * after the body has passed its checks. The hosts lookup and the map of recent asks share one
 * mutex, each taking it separately. The object owns its SQLite connection but only borrows the
 * store and the signer, which must outlive it.
 */
#include "relay/tunnel_pending_api.hpp"

#include <sqlite3.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/store.hpp"

namespace relay {

namespace {

using nlohmann::json;

// Invalid UTF-8, say in an error text, is replaced on output; the default handler would throw.
ApiResponse reply(unsigned status, const json& j) { return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)}; }

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Null means the key is missing or its value is no string. The pointer reaches into `j`, so it
// lasts only as long as `j` does.
const std::string* text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool is_tunnel_pending_path(std::string_view path) { return path == "/vn/org/tunnel/pending"; }

Result<std::unique_ptr<PendingApi>> PendingApi::open(const std::filesystem::path& relay_db, TunnelStore& store,
                                                     const Signer& signer, std::function<int64_t()> now) {
  sqlite3* db = nullptr;
  if (sqlite3_open(relay_db.c_str(), &db) != SQLITE_OK) {
    // A failed open usually leaves a handle that carries the message and still has to be closed;
    // it is null only when SQLite could not allocate one.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::fail(relay_db.string() + ": " + why);
  }
  sqlite3_busy_timeout(db, 2000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  char* err = nullptr;
  if (sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS hosts(identity_hash TEXT PRIMARY KEY, id TEXT UNIQUE NOT NULL, "
                   "created INTEGER);",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    return base::fail(relay_db.string() + ": " + why);
  }
  return std::unique_ptr<PendingApi>(new PendingApi(db, store, signer, std::move(now)));
}

PendingApi::~PendingApi() { sqlite3_close(db_); }

// Empty for an unknown hash and also when the query fails, so a database error leaves the caller
// unproven.
std::optional<std::string> PendingApi::id_of_identity(const std::string& hash) {
  std::lock_guard lk(mu_);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id FROM hosts WHERE identity_hash=?", -1, &q, nullptr) != SQLITE_OK) return {};
  sqlite3_bind_text(q, 1, hash.data(), int(hash.size()), SQLITE_TRANSIENT);
  std::optional<std::string> id;
  // The text is copied here because finalize frees the column's memory.
  if (sqlite3_step(q) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  return id;
}

// A sliding window of 60 seconds. After twelve asks at 100 to 111, one at 159 is refused; at 160
// the ask from 100 drops out and the new one passes. Refused asks are not recorded, so they do not
// lengthen the wait.
bool PendingApi::within_limit(const std::string& id, int64_t now) {
  std::lock_guard lk(mu_);
  auto& times = asks_[id];
  while (!times.empty() && times.front() <= now - 60) times.pop_front();
  if (times.size() >= kPendingPerMinute) return false;
  times.push_back(now);
  // The map holds only PCs that proved themselves; drop the quiet ones now and then.
  if (asks_.size() > 10000)
    std::erase_if(asks_, [now](const auto& e) { return e.second.empty() || e.second.back() <= now - 60; });
  return true;
}

ApiResponse PendingApi::handle(const ApiRequest& req) {
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  if (req.body.size() > kMaxPendingBody) return reply(413, {{"error", "request body too large"}});
  if (!base::is_valid_utf8(req.body)) return reply(400, {{"error", "body is not UTF-8"}});
  // With exceptions off, malformed JSON gives a discarded value, which the object test rejects
  // along with arrays and scalars.
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return reply(400, {{"error", "body is not a JSON object"}});
  const std::string *id = text(j, "id"), *secret = text(j, "secret"), *pin = text(j, "pin");
  if (!id || id->empty() || id->size() > 32 || !all_of(*id, is_digit) || !secret || secret->size() != 64 ||
      !all_of(*secret, is_hex) || (j.contains("pin") && !pin))
    return reply(400, {{"error", "id, secret or pin malformed"}});
  // Only the PC that owns this ID learns its token.
  if (id_of_identity(sha256_hex(*secret)) != *id) return reply(403, {{"error", "not proven"}});
  // The limit is counted only after the proof, so a caller cannot use up another PC's allowance by
  // naming its ID.
  const int64_t now = now_();
  if (!within_limit(*id, now)) return reply(429, {{"error", "asked too often"}});
  auto dev = store_.device(*id);
  if (!dev) return reply(500, {{"error", dev.error().text()}});
  // With the tunnel on, an empty stored key and no pin sent give a token alone, and a pin that
  // differs from the stored one gives a token plus "not_enrolled". A matching pin gives neither,
  // hence the 204. With the tunnel off, an unknown pin gets the state without a token.
  const bool key_unknown = pin && (!*dev || (*dev)->key_pin.empty() || (*dev)->key_pin != *pin);
  const bool wanted = *dev && (*dev)->tunnel_enabled && ((*dev)->key_pin.empty() || key_unknown);
  json out = json::object();
  if (wanted) {
    const int64_t org = (*dev)->org;
    auto token = signer_.sign_document(
        {{"v", 1}, {"kind", "tunnel-enrol"}, {"vnid", *id}, {"org", org}, {"iat", now}, {"exp", now + kPendingTokenTtl}});
    if (!token) return reply(500, {{"error", token.error().text()}});
    out["enrol_token"] = *token;
    out["orgs"] = json::array({org});
  }
  if (key_unknown) out["state"] = "not_enrolled";
  // Runs for an empty 204 as well, but not for the error replies above.
  if (answered_) answered_(*id);
  if (out.empty()) return {204, ""};
  return reply(200, out);
}

}  // namespace relay
