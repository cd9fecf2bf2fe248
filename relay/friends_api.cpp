/*
 * Serves friend requests, friendships, meeting invitations and presence from SQLite tables.
 * FriendsApi::handle() takes a POST through fixed stages: body checks, the caller by the hash of
 * its secret, an optional token, the command name, the caller's stored name and account link, and
 * then the command's own method; the presence GET branches off first. Friendships and requests are
 * kept between parties, and resolve() brings a target into the same form as Caller::party so that
 * the two can be compared. Invitations are addressed to single devices instead. What note_host()
 * records about hosts shows up in the lists and the presence answer.
 */
#include "relay/friends_api.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/org_db.hpp"
#include "relay/store.hpp"

namespace relay {

using nlohmann::json;

// The party is the key for friendships, requests, blocks and the rate count; invitations go by
// vnid alone. Mixing the two up would make rows unfindable for a signed-in caller, whose party is
// not its device ID.
struct FriendsApi::Caller {
  std::string vnid;    // the calling device
  std::string handle;  // its account, empty without a token
  std::string party;   // "@handle", else the device ID
};

namespace {

constexpr std::string_view kPrefix = "/vn/freunde/";

ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}
// Refusals carry no text: the client shows its own for each status.
ApiResponse refuse(unsigned status) { return {status, "{}"}; }
ApiResponse bad(std::string_view why) { return reply(400, {{"error", why}}); }
ApiResponse store_failed() { return reply(500, {{"error", "contacts store failed"}}); }

using orgdb::exec;
using orgdb::Q;
using orgdb::Tx;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). An "ä" is C3 A4: C3 counts,
// A4 does not, so the result is 1. The count is right only for valid UTF-8, which handle() checks
// first.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_device_id(std::string_view s) {
  if (s.size() != 9 && s.size() != 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int64_t unix_seconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}
// Only device_seen.gesehen is kept in milliseconds. The seit and wann values written here are
// seconds, so the two kinds must not be compared without converting.
int64_t unix_ms(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// The first `max` code points.
std::string cut_code_points(std::string_view s, std::size_t max) {
  // Stops at the first byte of code point max + 1. With max 2 and "aäb", a and ä raise n to 2, the
  // second byte of ä is passed over, and b breaks the loop at i = 3, which keeps "aä" whole.
  std::size_t n = 0, i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == max) break;
  return std::string(s.substr(0, i));
}

// The raw value of `key` in a query, none when absent.
std::optional<std::string_view> query_part(std::string_view query, std::string_view key) {
  // The first part with the wanted key wins, and parts without "=" are passed over. For
  // "x=1&ids=5" and "ids" the first round drops "x=1&" and the second returns "5". The result is
  // still percent-encoded and points into the query, so it must not outlive that text.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

constexpr std::string_view kOnlinePath = "/vn/online";

bool is_friends_api_path(std::string_view path) { return path.starts_with(kPrefix) || path == kOnlinePath; }

Result<std::unique_ptr<FriendsApi>> FriendsApi::open(const std::filesystem::path& file, TokenLookup users,
                                                     Online online, std::shared_ptr<base::Clock> clock,
                                                     FriendsLimits limits) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message and must be closed. Closing a
    // null handle does nothing.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::fail("contacts store " + file.string() + ": " + why);
  }
  // From here the object owns the connection, so the failure return further down needs no close of
  // its own.
  std::unique_ptr<FriendsApi> api(new FriendsApi(db, std::move(users), std::move(online), std::move(clock), limits));
  // A lock held by another connection is waited for up to 5 seconds before a statement fails. It
  // is set before the first statements run, so it covers the journal switch and the schema too.
  sqlite3_busy_timeout(db, 5000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // A friendship is two rows, (a,b) and (b,a), so one party's list needs only a=?. A request is
  // one row with the sender in von and the receiver in an. Both tables hold parties, while von and
  // an of invitations hold device IDs.
  const char* schema =
      "CREATE TABLE IF NOT EXISTS hosts(identity_hash TEXT PRIMARY KEY, id TEXT UNIQUE NOT NULL, created INTEGER);"
      "CREATE TABLE IF NOT EXISTS accounts(handle TEXT PRIMARY KEY, person TEXT UNIQUE NOT NULL, name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS device_accounts(vnid TEXT PRIMARY KEY, handle TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS device_names(vnid TEXT PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS device_seen(vnid TEXT PRIMARY KEY, gesehen INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS friendships(a TEXT NOT NULL, b TEXT NOT NULL, seit INTEGER NOT NULL,"
      " quelle TEXT NOT NULL, PRIMARY KEY(a,b));"
      "CREATE TABLE IF NOT EXISTS friend_requests(von TEXT NOT NULL, an TEXT NOT NULL, nachricht TEXT NOT NULL,"
      " wann INTEGER NOT NULL, PRIMARY KEY(von,an));"
      "CREATE INDEX IF NOT EXISTS friend_requests_an ON friend_requests(an);"
      "CREATE TABLE IF NOT EXISTS blocked(owner TEXT NOT NULL, target TEXT NOT NULL, seit INTEGER NOT NULL,"
      " PRIMARY KEY(owner,target));"
      "CREATE TABLE IF NOT EXISTS invitations(id TEXT PRIMARY KEY, an TEXT NOT NULL, von TEXT NOT NULL,"
      " name TEXT NOT NULL, titel TEXT NOT NULL, link TEXT NOT NULL, wann INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS invitations_an ON invitations(an, wann);";
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated this text, so it is copied first and then given back with sqlite3_free.
    std::string why = err ? err : "?";
    sqlite3_free(err);
    return base::fail("contacts store schema: " + why);
  }
  return api;
}

FriendsApi::FriendsApi(sqlite3* db, TokenLookup users, Online online, std::shared_ptr<base::Clock> clock,
                       FriendsLimits limits)
    : db_(db), users_(std::move(users)), online_(std::move(online)), clock_(std::move(clock)), limits_(limits) {}

FriendsApi::~FriendsApi() { sqlite3_close(db_); }

bool FriendsApi::over_rate(const std::string& party) {
  auto now = clock_->now();
  // An entry whose minute is over would start again from zero anyway, so dropping it changes no
  // caller's limit.
  if (rate_.size() > 10'000) std::erase_if(rate_, [&](auto& e) { return now - e.second.first >= std::chrono::minutes(1); });
  auto& [start, count] = rate_[party];
  // A count of 0 marks an entry that the line above has just created. The window is fixed, not
  // sliding: it starts with a party's first call and the next one starts with the first call after
  // a minute.
  if (count == 0 || now - start >= std::chrono::minutes(1)) {
    start = now;
    count = 0;
  }
  // With a limit of 30, calls 1 to 30 pass and call 31 is over. Refused calls are counted too but
  // do not move the start, so the party is free again once the minute ends.
  return ++count > limits_.changes_per_minute;
}

// A target of "an", "von" or "vnid": a device ID (or that device's account), "@handle", "k:person".
Result<std::string> FriendsApi::resolve(std::string_view t) {
  // A device linked to an account stands for that account: if 123456789 belongs to "kim", the
  // result is "@kim", and befriending one PC befriends the account with all its PCs. An unlinked
  // device stays its own party. The ID must be a registered host in both cases.
  if (is_device_id(t)) {
    if (!Q(db_, "SELECT 1 FROM hosts WHERE id=?").bind(1, t).row()) return base::fail("unknown");
    Q acc(db_, "SELECT handle FROM device_accounts WHERE vnid=?");
    if (acc.bind(1, t).row()) return "@" + acc.text(0);
    return std::string(t);
  }
  if (t.size() > 1 && t[0] == '@') {
    if (!Q(db_, "SELECT 1 FROM accounts WHERE handle=?").bind(1, t.substr(1)).row()) return base::fail("unknown");
    return std::string(t);
  }
  // A person that is not found drops through to the same "unknown" as a text of no known form.
  if (t.size() > 2 && t.starts_with("k:")) {
    Q acc(db_, "SELECT handle FROM accounts WHERE person=?");
    if (acc.bind(1, t.substr(2)).row()) return "@" + acc.text(0);
  }
  return base::fail("unknown");
}

ApiResponse FriendsApi::handle(const ApiRequest& req) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  // Must come before the prefix is cut off: this path has 10 characters and kPrefix has 12, and
  // substr() throws when it starts past the end. For the same reason callers pass in only targets
  // whose path is_friends_api_path() accepts.
  if (path == kOnlinePath) return online(req);
  std::string_view command = path.substr(kPrefix.size());
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  if (req.body.size() > limits_.max_body) return reply(413, {{"error", "body too large"}});
  if (!base::is_valid_utf8(req.body)) return bad("body is not UTF-8");
  json body = json::parse(req.body, nullptr, false);
  // Also catches broken JSON, since the parse above gives a discarded value instead of throwing.
  if (!body.is_object()) return bad("body is not a JSON object");
  for (const char* key : {"secret", "name", "token", "an", "von", "vnid", "nachricht", "titel", "link"})
    if (auto it = body.find(key); it != body.end() && !it->is_string()) return bad(std::string(key) + " is not a string");
  std::vector<std::string> ids;
  if (auto it = body.find("ids"); it != body.end()) {
    if (!it->is_array()) return bad("ids is not a list");
    if (it->size() > limits_.max_ids) return bad("more than 50 ids");
    for (const auto& v : *it) {
      if (!v.is_string() || v.get_ref<const std::string&>().size() > 64) return bad("ids holds a value that is no id");
      ids.push_back(v.get<std::string>());
    }
  }
  // An absent member reads as empty. The type check above is needed for this: value() throws when
  // the member exists but is, say, a number. A new text member must be added to that list as well.
  auto member = [&](const char* key) { return body.value(key, std::string()); };

  std::string secret = member("secret");
  if (secret.empty()) return refuse(401);
  Caller c;
  {
    Q host(db_, "SELECT id FROM hosts WHERE identity_hash=?");
    // The table holds only the hash, so the secret is hashed before the lookup. An unknown secret
    // gets the same answer as an empty one.
    if (!host.bind(1, sha256_hex(secret)).row()) return refuse(401);
    c.vnid = host.text(0);
  }
  std::string name = member("name");
  if (code_points(name) > limits_.max_name) return bad("name is longer than 80 characters");
  std::string nachricht = member("nachricht");
  if (code_points(nachricht) > limits_.max_nachricht) return bad("nachricht is longer than 500 characters");
  std::string titel = member("titel"), link = member("link");
  if (code_points(titel) > limits_.max_titel) return bad("titel is longer than 200 characters");
  // Measured in bytes, while the texts above are measured in code points.
  if (link.size() > limits_.max_link) return bad("link is longer than 2048 characters");
  std::string token = member("token");
  if (!token.empty()) {
    auto user = users_(token);
    // A token that is sent but not accepted ends the call. Going on without it would make the
    // device the party, and the change would land in other lists than the caller meant.
    if (!user) return reply(401, {{"error", "sign-in expired - please sign in again"}});
    c.handle = *user;
  }
  c.party = c.handle.empty() ? c.vnid : "@" + c.handle;

  // Commands this relay does not hold yet answer the way the client expects of an older relay.
  static const std::string_view known[] = {"stand",     "anfragen",    "annehmen", "ablehnen",
                                           "entfernen", "einladungen", "einladen", "einladung-weg"};
  // Checked ahead of the writes, so an unknown command changes nothing. It also lets the last line
  // of this method call remove() without a test: "entfernen" is the only name left there. A new
  // command needs an entry here and a branch below.
  if (std::find(std::begin(known), std::end(known), command) == std::end(known))
    return reply(404, {{"error", "unbekannt"}});

  // The caller's device name and account link follow every accepted call.
  if (!name.empty() && !Q(db_, "INSERT INTO device_names(vnid,name) VALUES(?,?) ON CONFLICT(vnid) DO UPDATE SET name=excluded.name")
                            .bind(1, c.vnid)
                            .bind(2, name)
                            .run())
    return store_failed();
  // The account's row is made on its first call and then ignored, so the person value, random at
  // first, stays the same. The device link is overwritten instead: a PC follows the account that
  // signed in last. A call without a token leaves the link as it is.
  if (!c.handle.empty()) {
    if (!Q(db_, "INSERT OR IGNORE INTO accounts(handle,person,name) VALUES(?,?,?)")
             .bind(1, c.handle)
             .bind(2, random_hex(8))
             .bind(3, c.handle)
             .run() ||
        !Q(db_, "INSERT INTO device_accounts(vnid,handle) VALUES(?,?) ON CONFLICT(vnid) DO UPDATE SET handle=excluded.handle")
             .bind(1, c.vnid)
             .bind(2, c.handle)
             .run())
      return store_failed();
  }

  // The two listing commands stand before over_rate(), so a client may poll them without using up
  // its minute. Each command after it counts, even when it is refused later on.
  if (command == "stand") return stand(c);
  if (command == "einladungen") return invitations(c);
  if (over_rate(c.party)) return refuse(429);
  if (command == "einladen") return invite(c, member("an"), titel, link);
  if (command == "einladung-weg") return withdraw(c, ids);
  if (command == "anfragen") return request(c, member("an"), nachricht);
  if (command == "annehmen") return accept(c, member("von"));
  if (command == "ablehnen") return decline(c, member("von"));
  return remove(c, member("vnid"));
}

ApiResponse FriendsApi::request(const Caller& c, const std::string& an, const std::string& nachricht) {
  auto other = resolve(an);
  if (!other) return refuse(404);
  const std::string& o = *other;
  // Compared in resolved form, so a signed-in caller who names another PC of the same account is
  // also asking itself.
  if (o == c.party || o == c.vnid) return refuse(403);
  // A block in either direction refuses, and the bare 403 does not tell which side set it.
  Q blocked(db_, "SELECT 1 FROM blocked WHERE (owner=? AND target=?) OR (owner=? AND target=?)");
  if (blocked.bind(1, c.party).bind(2, o).bind(3, o).bind(4, c.party).row()) return refuse(403);
  // One direction is enough, because friendships are written and removed in mirrored pairs.
  if (Q(db_, "SELECT 1 FROM friendships WHERE a=? AND b=?").bind(1, c.party).bind(2, o).row()) return refuse(409);
  if (Q(db_, "SELECT 1 FROM friend_requests WHERE von=? AND an=?").bind(1, c.party).bind(2, o).row())
    return refuse(409);
  // One time for both mirrored rows, so that each side sees the same seit.
  int64_t now = unix_seconds(*clock_);
  Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // The other side asked first: the two requests make a friendship at once.
  if (Q(db_, "SELECT 1 FROM friend_requests WHERE von=? AND an=?").bind(1, o).bind(2, c.party).row()) {
    if (!Q(db_, "DELETE FROM friend_requests WHERE von=? AND an=?").bind(1, o).bind(2, c.party).run() ||
        !Q(db_, "INSERT INTO friendships(a,b,seit,quelle) VALUES(?,?,?,'anfrage'),(?,?,?,'anfrage')")
             .bind(1, c.party).bind(2, o).bind(3, now).bind(4, o).bind(5, c.party).bind(6, now)
             .run() ||
        !tx.commit())
      return store_failed();
    return reply(200, {{"ok", true}, {"angenommen", true}});
  }
  // With a limit of 200, a caller with 200 open requests cannot send another. A request that meets
  // one from the other side has already returned above, so it succeeds even at the limit.
  Q count(db_, "SELECT count(*) FROM friend_requests WHERE von=?");
  if (count.bind(1, c.party).row() && count.num(0) >= limits_.max_outgoing) return refuse(429);
  if (!Q(db_, "INSERT INTO friend_requests(von,an,nachricht,wann) VALUES(?,?,?,?)")
           .bind(1, c.party).bind(2, o).bind(3, nachricht).bind(4, now)
           .run() ||
      !tx.commit())
    return store_failed();
  return reply(200, {{"ok", true}});
}

ApiResponse FriendsApi::accept(const Caller& c, const std::string& von) {
  auto other = resolve(von);
  if (!other) return refuse(404);
  const std::string& o = *other;
  Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // The direction matters: the other party must be the sender and the caller the receiver.
  // Otherwise a caller could accept the request it sent itself.
  if (!Q(db_, "SELECT 1 FROM friend_requests WHERE von=? AND an=?").bind(1, o).bind(2, c.party).row())
    return refuse(404);
  int64_t now = unix_seconds(*clock_);
  // Clears both directions, so that no request between the two outlives the friendship. The insert
  // ignores rows that already exist, which keeps their first seit and quelle.
  if (!Q(db_, "DELETE FROM friend_requests WHERE (von=? AND an=?) OR (von=? AND an=?)")
           .bind(1, o).bind(2, c.party).bind(3, c.party).bind(4, o)
           .run() ||
      !Q(db_, "INSERT OR IGNORE INTO friendships(a,b,seit,quelle) VALUES(?,?,?,'anfrage'),(?,?,?,'anfrage')")
           .bind(1, c.party).bind(2, o).bind(3, now).bind(4, o).bind(5, c.party).bind(6, now)
           .run() ||
      !tx.commit())
    return store_failed();
  return reply(200, {{"ok", true}});
}

// Declining a received request and withdrawing a sent one are the same call.
ApiResponse FriendsApi::decline(const Caller& c, const std::string& von) {
  auto other = resolve(von);
  if (!other) return refuse(404);
  if (!Q(db_, "DELETE FROM friend_requests WHERE (von=? AND an=?) OR (von=? AND an=?)")
           .bind(1, *other).bind(2, c.party).bind(3, c.party).bind(4, *other)
           .run())
    return store_failed();
  // Holds the row count of the delete just run on this connection, so no other write may come in
  // between. Zero means there was no request in either direction.
  if (sqlite3_changes(db_) == 0) return refuse(404);
  return reply(200, {{"ok", true}});
}

ApiResponse FriendsApi::remove(const Caller& c, const std::string& other_text) {
  auto other = resolve(other_text);
  if (!other) return refuse(404);
  // Both mirrored rows have to go; with one left, the other side would still list the caller as a
  // friend.
  if (!Q(db_, "DELETE FROM friendships WHERE (a=? AND b=?) OR (a=? AND b=?)")
           .bind(1, c.party).bind(2, *other).bind(3, *other).bind(4, c.party)
           .run())
    return store_failed();
  if (sqlite3_changes(db_) == 0) return refuse(404);
  return reply(200, {{"ok", true}});
}

ApiResponse FriendsApi::stand(const Caller& c) {
  // Milliseconds of the last recorded disconnect, or 0 when there is none.
  auto seen = [&](const std::string& vnid) -> int64_t {
    Q q(db_, "SELECT gesehen FROM device_seen WHERE vnid=?");
    return q.bind(1, vnid).row() ? q.num(0) : 0;
  };
  auto device_name = [&](const std::string& vnid) {
    Q q(db_, "SELECT name FROM device_names WHERE vnid=?");
    return q.bind(1, vnid).row() ? q.text(0) : std::string();
  };
  // The members a party shows in every list: a device, or an account with its PCs.
  auto party = [&](const std::string& p) {
    // Each member gets a default first, so a device and an account give the same shape: a device
    // leaves person, handle and geraete empty, an account leaves vnid empty.
    json j = {{"vnid", ""}, {"name", ""}, {"online", false}, {"gesehen", 0}, {"person", ""}, {"handle", ""},
              {"geraete", json::array()}};
    if (p.starts_with("@")) {
      Q acc(db_, "SELECT person,name FROM accounts WHERE handle=?");
      if (acc.bind(1, std::string_view(p).substr(1)).row()) {
        j["person"] = acc.text(0);
        j["name"] = acc.text(1);
      }
      j["handle"] = p.substr(1);
      Q pcs(db_, "SELECT vnid FROM device_accounts WHERE handle=? ORDER BY vnid");
      pcs.bind(1, std::string_view(p).substr(1));
      // An account is online if one of its PCs is, and takes the newest time of them all. With PCs
      // last seen at 1000 and 5000 and only the first online, the result is online true and
      // gesehen 5000.
      int64_t newest = 0;
      bool any = false;
      while (pcs.row()) {
        std::string id = pcs.text(0);
        bool on = online_(id);
        int64_t g = seen(id);
        any = any || on;
        newest = std::max(newest, g);
        j["geraete"].push_back({{"vnid", id}, {"label", device_name(id)}, {"online", on}, {"gesehen", g}});
      }
      j["online"] = any;
      j["gesehen"] = newest;
    } else {
      j["vnid"] = p;
      j["name"] = device_name(p);
      j["online"] = online_(p);
      j["gesehen"] = seen(p);
    }
    return j;
  };

  json out = {{"ok", true}, {"vnid", c.vnid}, {"konto", c.handle}, {"freunde", json::array()},
              {"eingehend", json::array()}, {"ausgehend", json::array()}, {"blockiert", json::array()}};
  {
    Q q(db_, "SELECT b,seit,quelle FROM friendships WHERE a=? ORDER BY seit,b");
    q.bind(1, c.party);
    while (q.row()) {
      json f = party(q.text(0));
      f["seit"] = q.num(1);
      f["quelle"] = q.text(2);
      out["freunde"].push_back(std::move(f));
    }
  }
  // The SQL passed in must give the other party, the message and the time in this order, since the
  // columns are read by index.
  auto requests = [&](const char* sql, const char* richtung, const char* list) {
    Q q(db_, sql);
    q.bind(1, c.party);
    while (q.row()) {
      json p = party(q.text(0));
      out[list].push_back({{"vnid", p["vnid"]}, {"name", p["name"]}, {"wann", q.num(2)}, {"richtung", richtung},
                           {"nachricht", q.text(1)}, {"online", p["online"]}, {"person", p["person"]},
                           {"handle", p["handle"]}, {"quelle", "anfrage"}});
    }
  };
  requests("SELECT von,nachricht,wann FROM friend_requests WHERE an=? ORDER BY wann,von", "eingehend", "eingehend");
  requests("SELECT an,nachricht,wann FROM friend_requests WHERE von=? ORDER BY wann,an", "ausgehend", "ausgehend");
  {
    // Lists only the blocks the caller owns; being blocked by others does not show here.
    Q q(db_, "SELECT target,seit FROM blocked WHERE owner=? ORDER BY seit,target");
    q.bind(1, c.party);
    while (q.row()) {
      json p = party(q.text(0));
      out["blockiert"].push_back({{"vnid", p["vnid"]}, {"seit", q.num(1)}, {"person", p["person"]},
                                  {"handle", p["handle"]}, {"name", p["name"]}});
    }
  }
  return reply(200, out);
}

}  // namespace relay

namespace relay {

// An online note only refreshes the name, and an empty name leaves the stored one alone. Only the
// offline note writes the time, so gesehen is the last disconnect and not the last sign of life.
// The name is cut to its limit, where handle() would refuse it. Results are not looked at: after a
// failed write the older value stays.
void FriendsApi::note_host(const std::string& id, bool online, std::string_view name) {
  if (online) {
    if (name.empty()) return;
    Q(db_, "INSERT INTO device_names(vnid,name) VALUES(?,?) ON CONFLICT(vnid) DO UPDATE SET name=excluded.name")
        .bind(1, id)
        .bind(2, cut_code_points(name, limits_.max_name))
        .run();
    return;
  }
  Q(db_, "INSERT INTO device_seen(vnid,gesehen) VALUES(?,?) ON CONFLICT(vnid) DO UPDATE SET gesehen=excluded.gesehen")
      .bind(1, id)
      .bind(2, unix_ms(*clock_))
      .run();
}

// The PC belongs to a friend of `party`: the PC itself or its account is befriended.
bool FriendsApi::is_friend_pc(const std::string& party, const std::string& pc) {
  // A friendship may be older than the PC's account link. If 123456789 was befriended as a device
  // and later linked to "kim", the lookup for "@kim" finds nothing, and the second one with the
  // bare ID still does.
  std::string owner = pc;
  Q acc(db_, "SELECT handle FROM device_accounts WHERE vnid=?");
  if (acc.bind(1, pc).row()) owner = "@" + acc.text(0);
  return Q(db_, "SELECT 1 FROM friendships WHERE a=? AND b=?").bind(1, party).bind(2, owner).row() ||
         (owner != pc && Q(db_, "SELECT 1 FROM friendships WHERE a=? AND b=?").bind(1, party).bind(2, pc).row());
}

ApiResponse FriendsApi::invite(const Caller& c, const std::string& an, const std::string& titel,
                               const std::string& link) {
  // Only a friend's PC; whether an ID exists at all is not told to strangers.
  if (!is_device_id(an) || an == c.vnid || !Q(db_, "SELECT 1 FROM hosts WHERE id=?").bind(1, an).row() ||
      !is_friend_pc(c.party, an))
    return refuse(403);
  // Comes after the friend check, so a stranger gets the same 403 with or without a link.
  if (link.empty()) return bad("link is empty");
  // The account's name is preferred and the device's is the fallback. It is copied into the
  // invitation, so a later rename does not change invitations already stored.
  std::string name;
  if (!c.handle.empty()) {
    Q acc(db_, "SELECT name FROM accounts WHERE handle=?");
    if (acc.bind(1, c.handle).row()) name = acc.text(0);
  }
  if (name.empty()) {
    Q dn(db_, "SELECT name FROM device_names WHERE vnid=?");
    if (dn.bind(1, c.vnid).row()) name = dn.text(0);
  }
  int64_t now = unix_seconds(*clock_);
  // Room is made before the insert. With 50 per receiver, OFFSET 49 skips the newest 49 and LIMIT
  // -1, which means no limit, takes the rest for deletion; the new row then makes 50. The rowid
  // decides between invitations of the same second.
  Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // Old invitations go; the oldest go first when the receiver holds too many.
  if (!Q(db_, "DELETE FROM invitations WHERE an=? AND wann<?").bind(1, an).bind(2, now - limits_.invitation_life.count()).run() ||
      !Q(db_, "DELETE FROM invitations WHERE id IN (SELECT id FROM invitations WHERE an=? ORDER BY wann DESC, rowid DESC"
              " LIMIT -1 OFFSET ?)")
           .bind(1, an)
           .bind(2, static_cast<int64_t>(limits_.invitations_per_receiver) - 1)
           .run() ||
      !Q(db_, "INSERT INTO invitations(id,an,von,name,titel,link,wann) VALUES(?,?,?,?,?,?,?)")
           .bind(1, random_hex(12)).bind(2, an).bind(3, c.vnid).bind(4, name).bind(5, titel).bind(6, link).bind(7, now)
           .run() ||
      !tx.commit())
    return store_failed();
  // Here zugestellt means that the row is stored; the receiver gets it with its next "einladungen"
  // call.
  return reply(200, {{"ok", true}, {"zugestellt", true}});
}

ApiResponse FriendsApi::invitations(const Caller& c) {
  // Expired rows stay in the table until the next invite() to this device, so they are filtered
  // out here. With a life of 86400 seconds and a time of 100000, oldest is 13600, and a row of
  // exactly 13600 still counts, as it does in the delete of invite().
  int64_t oldest = unix_seconds(*clock_) - limits_.invitation_life.count();
  json list = json::array();
  Q q(db_, "SELECT id,von,name,titel,link,wann FROM invitations WHERE an=? AND wann>=? ORDER BY wann, rowid LIMIT ?");
  // Goes by device, so another PC of the same account does not see these. Reading deletes nothing:
  // a row shows up again on each call until it is withdrawn, pushed out or expired.
  q.bind(1, c.vnid).bind(2, oldest).bind(3, static_cast<int64_t>(limits_.invitations_per_receiver));
  while (q.row()) {
    std::string von = q.text(1);
    list.push_back({{"id", q.text(0)}, {"vnid", von}, {"name", q.text(2)}, {"titel", q.text(3)},
                    {"link", q.text(4)}, {"wann", q.num(5)}, {"online", online_(von)}});
  }
  return reply(200, {{"ok", true}, {"einladungen", std::move(list)}});
}

// Only invitations addressed to the caller are deleted; other ids are left alone.
ApiResponse FriendsApi::withdraw(const Caller& c, const std::vector<std::string>& ids) {
  if (ids.empty()) return bad("ids is empty");
  Tx tx(db_);
  if (!tx.ok()) return store_failed();
  int deleted = 0;
  for (const auto& id : ids) {
    if (!Q(db_, "DELETE FROM invitations WHERE id=? AND an=?").bind(1, id).bind(2, c.vnid).run()) return store_failed();
    // Summed per id, since the count covers only the last delete. An id given twice adds 1 once,
    // because the second delete finds no row.
    deleted += sqlite3_changes(db_);
  }
  if (!tx.commit()) return store_failed();
  // Some ids without a match are no error, and entfernt tells how many rows went. Only a call that
  // removed nothing at all is a 404.
  if (deleted == 0) return refuse(404);
  return reply(200, {{"ok", true}, {"entfernt", deleted}});
}

ApiResponse FriendsApi::online(const ApiRequest& req) {
  if (req.method != "GET") return reply(405, {{"error", "method not allowed"}});
  std::string user;
  // Signing in is optional here, but a header that does not lead to a user is refused and not
  // treated as an anonymous call.
  if (!req.authorization.empty()) {
    auto token = bearer_token(req.authorization);
    auto u = token ? users_(*token) : std::nullopt;
    if (!u) return reply(401, {{"error", "sign-in expired - please sign in again"}});
    user = *u;
  }
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto raw = query_part(query, "ids");
  if (!raw) return bad("ids missing");
  // Decoded before the split, so an encoded comma separates too: "123456789%2C987654321" gives two
  // ids.
  auto decoded = percent_decode(*raw);
  if (!decoded) return bad("ids is not percent-encoded");
  std::vector<std::string> ids;
  std::string_view rest = *decoded;
  // Texts that are no device ID and repeated ids are skipped without an error and do not count
  // towards the limit. Once it is reached, the rest of the list is ignored.
  while (ids.size() < limits_.max_online_ids) {
    auto comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    if (is_device_id(one) && std::find(ids.begin(), ids.end(), one) == ids.end()) ids.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Empty for an anonymous caller; the test of user below keeps it from being looked up.
  const std::string party = user.empty() ? std::string() : "@" + user;
  json out = json::object();
  for (const auto& id : ids) {
    // A device without a record keeps seen at 0. Otherwise it is the time in milliseconds that
    // note_host() stored.
    json e = {{"online", online_(id)}, {"seen", 0}};
    Q seen(db_, "SELECT gesehen FROM device_seen WHERE vnid=?");
    if (seen.bind(1, id).row()) e["seen"] = seen.num(0);
    // Names only for the caller's own PCs and their friends' PCs.
    if (!user.empty()) {
      Q own(db_, "SELECT 1 FROM device_accounts WHERE vnid=? AND handle=?");
      if (own.bind(1, id).bind(2, user).row() || is_friend_pc(party, id)) {
        Q dn(db_, "SELECT name FROM device_names WHERE vnid=?");
        if (dn.bind(1, id).row()) e["name"] = dn.text(0);
      }
    }
    out[id] = std::move(e);
  }
  return reply(200, {{"ids", std::move(out)}});
}

}  // namespace relay
