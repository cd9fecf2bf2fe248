/*
 * Takes a posted JSON report, checks and trims its members, and stores it as one row of the
 * feedback table. FeedbackApi::open() creates the table and hands the connection to the object,
 * which closes it at its end. FeedbackApi::handle() does its checks on the body without the mutex;
 * the lock then covers the send times in sent_ and the insert, so two calls cannot both take an
 * address's last place.
 */
#include "relay/feedback_api.hpp"

#include <sqlite3.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/org_db.hpp"

namespace relay {

namespace {

using nlohmann::json;
using orgdb::Q;

constexpr std::size_t kMaxAddresses = 10'000;

ApiResponse reply(unsigned status, const json& j) { return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)}; }

// The first `n` characters of a text.
std::string cut(std::string_view s, std::size_t n) {
  // Counts decoded characters, not bytes, so the cut cannot split a multi-byte character.
  auto cps = base::utf8_decode(s);
  if (cps.size() > n) cps.resize(n);
  return base::utf8_encode(cps);
}

}  // namespace

bool is_feedback_path(std::string_view path) { return path == "/vn-feedback"; }

Result<std::unique_ptr<FeedbackApi>> FeedbackApi::open(const std::filesystem::path& db_file,
                                                       std::shared_ptr<base::Clock> clock, FeedbackLimits limits) {
  auto db = orgdb::open_db(db_file, "feedback store");
  if (!db) return std::unexpected(db.error());
  if (!orgdb::exec(*db, "CREATE TABLE IF NOT EXISTS feedback(id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,"
                        " remote TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, contact TEXT NOT NULL,"
                        " version TEXT NOT NULL, vnid TEXT NOT NULL, device TEXT NOT NULL, os TEXT NOT NULL);")) {
    // The message belongs to the connection, so it is copied before the close.
    std::string why = sqlite3_errmsg(*db);
    sqlite3_close(*db);
    return base::fail("feedback table: " + why);
  }
  return std::unique_ptr<FeedbackApi>(new FeedbackApi(*db, std::move(clock), limits));
}

FeedbackApi::~FeedbackApi() { sqlite3_close(db_); }

ApiResponse FeedbackApi::handle(const ApiRequest& req) {
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  if (req.body.size() > limits_.max_body) return reply(413, {{"error", "too large"}});
  if (!base::is_valid_utf8(req.body)) return reply(400, {{"error", "body is not UTF-8"}});
  json j = json::parse(req.body, nullptr, false);
  // With exceptions off, a syntax error gives a discarded value, which is no object and is refused
  // here too.
  if (!j.is_object()) return reply(400, {{"error", "not a JSON object"}});
  // The order is part of the contract: m[0] and m[1] are checked by index below, and m[i] is bound
  // to parameter 3 + i of the insert.
  struct Member {
    const char* key;
    std::size_t max;
    std::string value;
  } m[] = {{"kind", 16, {}},   {"text", 4000, {}}, {"contact", 200, {}}, {"version", 40, {}},
           {"id", 20, {}},     {"device", 40, {}}, {"os", 40, {}}};
  for (auto& e : m) {
    auto it = j.find(e.key);
    // A missing member stays empty, which only kind and text do not allow.
    if (it == j.end()) continue;
    if (!it->is_string()) return reply(400, {{"error", std::string(e.key) + " is not a text"}});
    e.value = cut(base::trim_unicode(it->get<std::string>()), e.max);
  }
  if (m[0].value != "fehler" && m[0].value != "idee") return reply(400, {{"error", "kind is fehler or idee"}});
  if (m[1].value.empty()) return reply(400, {{"error", "text is empty"}});

  std::lock_guard lock(mutex_);
  auto now = clock_->now();
  // Only a new address needs room in the full map; a known one goes straight to its own count.
  if (sent_.size() >= kMaxAddresses && !sent_.contains(req.remote)) {
    for (auto it = sent_.begin(); it != sent_.end();)
      it = it->second.empty() || now - it->second.back() >= limits_.window ? sent_.erase(it) : std::next(it);
    if (sent_.size() >= kMaxAddresses) return reply(429, {{"error", "too many messages"}});
  }
  // Times are oldest first. With 10 per 10 minutes, the eleventh message is refused until the
  // first is 10 minutes old.
  auto& times = sent_[req.remote];
  while (!times.empty() && now - times.front() >= limits_.window) times.pop_front();
  if (times.size() >= limits_.per_address) return reply(429, {{"error", "too many messages"}});
  int64_t at = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  Q ins(db_, "INSERT INTO feedback(at,remote,kind,text,contact,version,vnid,device,os) VALUES(?,?,?,?,?,?,?,?,?)");
  ins.bind(1, at).bind(2, req.remote);
  for (int i = 0; i < 7; ++i) ins.bind(3 + i, m[i].value);
  if (!ins.run()) return reply(500, {{"error", "not stored"}});
  // Only a stored message counts. A failed insert can leave an empty list behind, which the sweep
  // above also removes.
  times.push_back(now);
  return reply(200, json::object());
}

}  // namespace relay
