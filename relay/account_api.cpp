/*
 * Keeps a list of devices per account in SQLite and merges what clients send into it. A request
 * passes from handle, which checks token, command and method, to data, which has read_device check
 * and normalise the devices, stores the newer ones in one transaction and answers with the whole
 * merged list. Deleted devices stay as marked rows, so the deletion reaches other clients as well.
 * A revision per account goes up when a request has stored something; add_account_device writes to
 * the same two tables from outside the class.
 */
#include "relay/account_api.hpp"

#include <algorithm>
#include <variant>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/org_db.hpp"

namespace relay {

using nlohmann::json;
using orgdb::Q;

namespace {

constexpr std::string_view kPrefix = "/vn/account/";

// By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead, so an odd
// string cannot turn an answer into an exception.
ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}
ApiResponse bad(std::string_view why) { return reply(400, {{"error", why}}); }

// at and deleted repeat values from doc because the SQL compares and sorts by them as columns; the
// ordered type keeps the keys in the order they were set.
struct Device {
  nlohmann::ordered_json doc;
  int64_t at = 0;
  bool deleted = false;
};

// One device as the client sends it; the stored form keeps only the known keys.
std::variant<Device, std::string> read_device(const json& j, const AccountLimits& lim) {
  if (!j.is_object()) return std::string("device is not an object");
  nlohmann::ordered_json d;
  auto text = [&](const char* key, std::size_t max, bool required) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return std::string(key) + " missing";
      d[key] = "";
      return std::nullopt;
    }
    if (!it->is_string()) return std::string(key) + " is not a string";
    const auto& s = it->get_ref<const std::string&>();
    if (orgdb::chars(s) > max) return std::string(key) + " too long";
    d[key] = s;
    return std::nullopt;
  };
  auto flag = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return d[key] = false, std::nullopt;
    if (!it->is_boolean()) return std::string(key) + " is not a boolean";
    d[key] = it->get<bool>();
    return std::nullopt;
  };
  auto number = [&](const char* key, uint64_t max) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return d[key] = 0, std::nullopt;
    // Negative and fractional numbers such as -1 or 1.5 are not unsigned in the parser's eyes and
    // are refused here. The 63-bit limit lets at be cast to int64_t, SQLite's integer type,
    // without changing sign.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > max) return std::string(key) + " is not a valid number";
    d[key] = it->get<uint64_t>();
    return std::nullopt;
  };
  constexpr uint64_t kMax63 = uint64_t(INT64_MAX);
  // A braced list is evaluated left to right, which fixes the key order of the stored text; all
  // ten checks run before the loop returns the first error.
  for (auto err : {text("id", lim.max_id, true), text("name", lim.max_text, false), text("group", lim.max_text, false),
                   text("note", lim.max_text, false), flag("favorite"), number("last", kMax63),
                   number("count", UINT32_MAX), number("seconds", kMax63), number("at", kMax63), flag("deleted")})
    if (err) return *err;
  if (d["id"].get_ref<const std::string&>().empty()) return std::string("id is empty");
  Device out;
  out.at = int64_t(d["at"].get<uint64_t>());
  out.deleted = d["deleted"].get<bool>();
  out.doc = std::move(d);
  return out;
}

}  // namespace

bool is_account_api_path(std::string_view path) { return path.starts_with(kPrefix); }

Status ensure_account_tables(sqlite3* db) {
  const char* schema =
      "CREATE TABLE IF NOT EXISTS account_devices(handle TEXT NOT NULL, id TEXT NOT NULL, doc TEXT NOT NULL,"
      " at INTEGER NOT NULL, deleted INTEGER NOT NULL, PRIMARY KEY(handle,id));"
      "CREATE TABLE IF NOT EXISTS account_rev(handle TEXT PRIMARY KEY, rev INTEGER NOT NULL);";
  return orgdb::run_schema(db, schema, "account store");
}

// Unlike data, this writes without comparing at: an existing entry gets this fresh document, with
// empty group and note, and is no longer marked deleted. The revision is raised only if the first
// statement succeeded.
Status add_account_device(sqlite3* db, std::string_view handle, std::string_view id, std::string_view name, int64_t at) {
  nlohmann::ordered_json d = {{"id", id},     {"name", name}, {"group", ""},   {"note", ""}, {"favorite", false},
                              {"last", 0},    {"count", 0},   {"seconds", 0},  {"at", at},   {"deleted", false}};
  bool ok = Q(db, "INSERT INTO account_devices(handle,id,doc,at,deleted) VALUES(?,?,?,?,0) ON CONFLICT(handle,id) "
                  "DO UPDATE SET doc=excluded.doc, at=excluded.at, deleted=0")
                .bind(1, handle)
                .bind(2, id)
                .bind(3, d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                .bind(4, at)
                .run() &&
            Q(db, "INSERT INTO account_rev(handle,rev) VALUES(?,1) ON CONFLICT(handle) DO UPDATE SET rev=rev+1")
                .bind(1, handle)
                .run();
  if (!ok) return base::fail(std::string("account store: ") + sqlite3_errmsg(db));
  return base::ok();
}

Result<std::unique_ptr<AccountApi>> AccountApi::open(const std::filesystem::path& file, TokenLookup users,
                                                     AccountLimits limits) {
  auto db = orgdb::open_db(file, "account store");
  if (!db) return std::unexpected(db.error());
  // The object owns the connection from here on, so a failure to create the tables closes it
  // through the destructor.
  std::unique_ptr<AccountApi> api(new AccountApi(*db, std::move(users), limits));
  if (auto st = ensure_account_tables(*db); !st) return std::unexpected(st.error());
  return api;
}

AccountApi::AccountApi(sqlite3* db, TokenLookup users, AccountLimits limits)
    : db_(db), users_(std::move(users)), limits_(limits) {}

AccountApi::~AccountApi() { sqlite3_close(db_); }

ApiResponse AccountApi::handle(const ApiRequest& req) {
  std::string_view target = req.target;
  // Call only for targets that is_account_api_path accepts: substr throws when the path is shorter
  // than the prefix. "/vn/account/data?x=1" gives "data".
  std::string_view command = target.substr(0, target.find('?')).substr(kPrefix.size());
  auto token = bearer_token(req.authorization);
  std::optional<std::string> handle = token ? users_(*token) : std::nullopt;
  // Checked before the command, so a caller without a valid token gets 401 for unknown commands
  // too.
  if (!handle) return reply(401, {{"error", "nicht angemeldet"}});
  if (command != "data") return reply(404, {{"error", "not found"}});
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  return data(*handle, req.body);
}

ApiResponse AccountApi::data(const std::string& handle, const std::string& body_text) {
  if (body_text.size() > limits_.max_body) return bad("body too large");
  if (!base::is_valid_utf8(body_text)) return bad("body is not UTF-8");
  json body = json::parse(body_text, nullptr, false);
  if (!body.is_object()) return bad("body is not a JSON object");
  // All devices are read before the transaction starts, so one bad entry rejects the request with
  // nothing written. Without a devices key the call only fetches the list.
  std::vector<Device> incoming;
  if (auto it = body.find("devices"); it != body.end()) {
    if (!it->is_array()) return bad("devices is not a list");
    if (it->size() > limits_.max_devices) return bad("too many devices");
    for (const json& e : *it) {
      auto d = read_device(e, limits_);
      if (auto* why = std::get_if<std::string>(&d)) return bad(*why);
      incoming.push_back(std::move(std::get<Device>(d)));
    }
  }

  orgdb::Tx tx(db_);
  if (!tx.ok()) return reply(500, {{"error", "account store busy"}});
  bool changed = false;
  for (const Device& d : incoming) {
    const std::string& id = d.doc["id"].get_ref<const std::string&>();
    Q old(db_, "SELECT at FROM account_devices WHERE handle=? AND id=?");
    // The stored entry wins a tie: with 100 stored, an incoming 100 is skipped and 101 replaces
    // it. Sending the same list twice therefore changes nothing and leaves the revision alone, and
    // an older copy cannot bring back a device deleted later. An id repeated within one request is
    // compared with the row just written.
    if (old.bind(1, handle).bind(2, id).row() && old.num(0) >= d.at) continue;
    if (!Q(db_, "INSERT INTO account_devices(handle,id,doc,at,deleted) VALUES(?,?,?,?,?) ON CONFLICT(handle,id) "
                "DO UPDATE SET doc=excluded.doc, at=excluded.at, deleted=excluded.deleted")
             .bind(1, handle)
             .bind(2, id)
             .bind(3, d.doc.dump())
             .bind(4, d.at)
             .bind(5, int64_t(d.deleted))
             .run())
      return reply(500, {{"error", "account store failed"}});
    changed = true;
  }
  // Over the cap the oldest tombstones go first, then the oldest devices.
  Q count(db_, "SELECT COUNT(*) FROM account_devices WHERE handle=?");
  int64_t n = count.bind(1, handle).row() ? count.num(0) : 0;
  if (n > int64_t(limits_.max_devices)) {
    // With a limit of 500 and 503 rows, ?2 is 3 and three rows go. The count runs even if nothing
    // was stored, so rows from add_account_device are trimmed as well.
    if (!Q(db_, "DELETE FROM account_devices WHERE handle=?1 AND id IN (SELECT id FROM account_devices WHERE handle=?1 "
                "ORDER BY deleted DESC, at ASC LIMIT ?2)")
             .bind(1, handle)
             .bind(2, n - int64_t(limits_.max_devices))
             .run())
      return reply(500, {{"error", "account store failed"}});
  }
  if (changed && !Q(db_, "INSERT INTO account_rev(handle,rev) VALUES(?,1) ON CONFLICT(handle) DO UPDATE SET rev=rev+1")
                      .bind(1, handle)
                      .run())
    return reply(500, {{"error", "account store failed"}});
  if (!tx.commit()) return reply(500, {{"error", "account store failed"}});

  Q rev(db_, "SELECT rev FROM account_rev WHERE handle=?");
  // An account that never stored anything has no row and reports revision 0; its first change
  // makes it 1.
  int64_t r = rev.bind(1, handle).row() ? rev.num(0) : 0;
  json devices = json::array();
  Q all(db_, "SELECT doc FROM account_devices WHERE handle=? ORDER BY id");
  all.bind(1, handle);
  while (all.row()) devices.push_back(json::parse(all.text(0), nullptr, false));
  return reply(200, {{"ok", true}, {"username", handle}, {"rev", r}, {"devices", std::move(devices)}});
}

}  // namespace relay
