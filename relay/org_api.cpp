/*
 * Answers the JSON calls about organisations: enrolling PCs with set-up codes, rights on them,
 * signed tickets and the audit log. handle() takes the lock and route() checks method and body,
 * serves the calls a PC proves with its machine secret, then turns the bearer token into a Caller
 * and lets admins alone reach the rest. The call methods therefore rely on a held lock and on
 * route()'s checks; viewer_of is entered from outside and locks for itself. A set-up code runs
 * from setup_create, which seals a password under it, to setup_claim, which opens that password
 * and enrols the PC in one transaction.
 */
#include "relay/org_api.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/account_api.hpp"
#include "relay/hub.hpp"
#include "relay/org_api_reply.hpp"
#include "relay/org_db.hpp"
#include "relay/store.hpp"
#include "security/aes_gcm.hpp"
#include "security/random.hpp"

namespace relay {

using nlohmann::json;
using orgdb::Q;
using namespace orgreply;


namespace {

ApiResponse admins_only() { return fail(403, "nur für Admins der Organisation"); }

// Written as JSON text into the share that setup_claim gives the creator of the code.
const std::vector<std::string> kInstallerRights = {"view", "control", "files", "unattended"};

// Typed members of a request body; the first problem is kept.
struct Fields {
  // Keeps a reference, so the body has to outlive this object. Callers read all their members
  // first and test `error` once; until then a failed read yields only a harmless default.
  explicit Fields(const json& body) : j(body) {}
  const json& j;
  std::string error;
  // The limit counts what orgdb::chars counts, not bytes. A value that is too long is still
  // returned, so it must not be used before `error` has been tested. An absent optional member
  // gives "" without error, but a JSON null is "not a string" even there.
  std::string text(const char* key, std::size_t max_chars, bool required = true) {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required && error.empty()) error = std::string(key) + " missing";
      return {};
    }
    if (!it->is_string()) {
      if (error.empty()) error = std::string(key) + " is not a string";
      return {};
    }
    std::string v = it->get<std::string>();
    if (orgdb::chars(v) > max_chars && error.empty()) error = std::string(key) + " too long";
    return v;
  }
  // An absent member gives `lo` without error. A caller for whom absence means something else has
  // to test for the key itself, as setup_create does.
  int64_t number(const char* key, int64_t lo, int64_t hi) {
    auto it = j.find(key);
    if (it == j.end()) return lo;
    // The type is tested first because get would throw on a string. The unsigned test catches
    // numbers beyond int64_t: 18446744073709551615 reads as -1 there, which a range with a
    // negative `lo` would let through.
    if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(hi))) {
      if (error.empty()) error = std::string(key) + " out of range";
      return lo;
    }
    return it->get<int64_t>();
  }
  bool flag(const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (!it->is_boolean()) {
      if (error.empty()) error = std::string(key) + " is not a boolean";
      return false;
    }
    return it->get<bool>();
  }
};

// Wider than what new_code makes: 6 to 24 ASCII letters, digits, '-' and '_', none of which needs
// escaping in a URL path.
bool is_code(std::string_view c) {
  if (c.size() < 6 || c.size() > 24) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

// Six to twelve ASCII digits. The ID stays text throughout, so leading zeros count.
bool is_vnid(std::string_view v) {
  return v.size() >= 6 && v.size() <= 12 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The alphabet has 32 characters, without I, O, 0 and 1, which are easily misread. As 256 is a
// multiple of 32, the remainder favours no character: byte 200 gives index 8, 'J'. Twelve
// characters of 5 bits make 60 random bits.
std::string new_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto bytes = crypto::random_bytes(12);
  std::string code;
  for (unsigned char b : bytes) code += kAlphabet[b % 32];
  return code;
}

// A file that is there but malformed is an error and is not replaced: a fresh key could no longer
// open the passwords already sealed under the old one.
Result<base::Bytes> load_or_make_key(const std::filesystem::path& file) {
  if (auto text = base::read_file(file)) {
    auto key = base::hex_decode(base::trim(*text));
    if (key && key->size() == 32) return *key;
    return base::fail("seal key " + file.string() + ": not 64 hexadecimal digits");
  }
  auto key = crypto::random_bytes(32);
  base::WriteOptions opt;
  opt.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // A key that could not be stored is not handed out, since whatever it sealed would be unreadable
  // after a restart.
  if (auto st = base::write_file_atomic(file, base::hex_encode(key), opt); !st) return std::unexpected(st.error());
  return key;
}

}  // namespace

// handle() depends on both prefixes starting with "/vn/", because it cuts four characters off the
// path without looking.
bool is_org_api_path(std::string_view path) { return path.starts_with("/vn/org/") || path.starts_with("/vn/setup/"); }

Result<std::unique_ptr<OrgApi>> OrgApi::open(const std::filesystem::path& db_file,
                                             const std::filesystem::path& seal_key_file, TokenLookup users,
                                             const Signer& signer, Online online, NowMs now_ms, OrgLimits limits) {
  auto key = load_or_make_key(seal_key_file);
  if (!key) return std::unexpected(key.error());
  auto db = orgdb::open_db(db_file, "organisation store");
  if (!db) return std::unexpected(db.error());
  // From here the object owns the database handle, so the error returns below close it through the
  // destructor.
  std::unique_ptr<OrgApi> api(
      new OrgApi(*db, std::move(*key), std::move(users), signer, std::move(online), std::move(now_ms), limits));
  if (auto st = ensure_org_tables(*db); !st) return std::unexpected(st.error());
  // Callers are looked up in the account tables and setup_claim adds to them inside its own
  // transaction, so they have to exist in this same database.
  if (auto st = ensure_account_tables(*db); !st) return std::unexpected(st.error());
  return api;
}

OrgApi::OrgApi(sqlite3* db, base::Bytes seal_key, TokenLookup users, const Signer& signer, Online online,
               NowMs now_ms, OrgLimits limits)
    : db_(db),
      seal_key_(std::move(seal_key)),
      users_(std::move(users)),
      signer_(signer),
      online_(std::move(online)),
      now_ms_(std::move(now_ms)),
      limits_(limits) {}

OrgApi::~OrgApi() { sqlite3_close(db_); }

// Expected without a trailing slash, as setup_create appends "/setup/" and the code.
void OrgApi::set_public_base(std::string base) { public_base_ = std::move(base); }

// The result is the hex of nonce, ciphertext and tag in that order, the layout open_sealed cuts
// apart again. GCM must not see a nonce twice under one key, hence a fresh one for each call.
// `aad` is not stored: whoever opens the text has to supply the same value.
std::string OrgApi::seal(std::string_view plain, std::string_view aad) const {
  auto nonce = crypto::random_bytes(12);
  base::Bytes out = nonce;
  crypto::aes256gcm_seal(seal_key_, nonce, base::as_bytes(aad), base::as_bytes(plain), out);
  return base::hex_encode(out);
}

std::optional<std::string> OrgApi::open_sealed(std::string_view sealed, std::string_view aad) const {
  auto raw = base::hex_decode(sealed);
  // Besides refusing short input, this keeps raw->size() - 12 below from wrapping around.
  if (!raw || raw->size() < 12 + crypto::kGcmTag) return std::nullopt;
  auto plain = crypto::aes256gcm_open(seal_key_, base::ByteView(raw->data(), 12), base::as_bytes(aad),
                                      base::ByteView(raw->data() + 12, raw->size() - 12));
  // A wrong key, altered text and a different `aad` all end here, with no way to tell them apart.
  if (!plain) return std::nullopt;
  return std::string(base::as_text(*plain));
}

// Gives nothing when the token is missing or unknown, which route() answers with 401. A known
// handle without an accounts row or membership still makes a Caller, whose other members keep
// their defaults.
std::optional<OrgApi::Caller> OrgApi::caller(const ApiRequest& req) {
  auto token = bearer_token(req.authorization);
  auto handle = token ? users_(*token) : std::nullopt;
  if (!handle) return std::nullopt;
  Caller c;
  c.handle = *handle;
  Q acc(db_, "SELECT rowid, name, email FROM accounts WHERE handle=?");
  if (acc.bind(1, c.handle).row()) c.user_id = acc.num(0), c.name = acc.text(1), c.email = acc.text(2);
  // A person in several organisations acts for just one: an admin membership wins, then the lowest
  // number. A plain member of 3 who is admin of 7 acts for 7. viewer_of uses the same order, so
  // both name the same organisation.
  Q m(db_, "SELECT m.org, o.name, m.admin FROM org_members m JOIN orgs o ON o.num=m.org WHERE m.handle=? "
           "ORDER BY m.admin DESC, m.org LIMIT 1");
  if (m.bind(1, c.handle).row()) c.org = m.num(0), c.org_name = m.text(1), c.admin = m.num(2) != 0;
  return c;
}

// An unknown PC gives no rights at all. Being admin counts only for PCs of the caller's own
// organisation; on any other PC an admin depends on shares like everybody else.
std::vector<std::string> OrgApi::rights(const Caller& c, const std::string& vnid) {
  Q d(db_, "SELECT org FROM org_devices WHERE vnid=?");
  if (!d.bind(1, vnid).row()) return {};
  if (c.admin && d.num(0) == c.org) return kAllRights;
  return share_rights(c, vnid);
}

// Takes the lock itself, so it must not be called from a method that runs under handle(). A handle
// without an account is shown by the handle itself.
std::optional<OrgApi::Viewer> OrgApi::viewer_of(const std::string& handle) {
  std::lock_guard lk(mu_);
  Q acc(db_, "SELECT name, email FROM accounts WHERE handle=?");
  Viewer v;
  if (acc.bind(1, handle).row()) v.name = acc.text(0), v.email = acc.text(1);
  else v.name = handle;
  Q m(db_, "SELECT m.org, o.name FROM org_members m JOIN orgs o ON o.num=m.org WHERE m.handle=? "
           "ORDER BY m.admin DESC, m.org LIMIT 1");
  if (m.bind(1, handle).row()) v.org = m.num(0), v.org_name = m.text(1);
  return v;
}

// A null `who` stands for the PC acting on its own and is stored as an empty email and user 0.
// Callers with a transaction open call this before the commit, so that the entry and the change it
// describes are kept together.
void OrgApi::audit(int64_t org, const Caller* who, std::string_view action, std::string_view target,
                   std::string_view detail) {
  Q(db_, "INSERT INTO org_audit(org,at,email,user_id,action,target,detail) VALUES(?,?,?,?,?,?,?)")
      .bind(1, org)
      .bind(2, now_ms_())
      .bind(3, who ? std::string_view(who->email) : std::string_view())
      .bind(4, who ? who->user_id : 0)
      .bind(5, action)
      .bind(6, target)
      .bind(7, detail)
      .run();
  // Trims the log to the newest audit_kept entries of this organisation: with 3 kept and ids 1 to
  // 4 present, 1 goes. Ids decide, not times, so a clock set back does not drop new entries. ?1 is
  // numbered because it is used twice but bound once.
  Q(db_, "DELETE FROM org_audit WHERE org=?1 AND id NOT IN (SELECT id FROM org_audit WHERE org=?1 ORDER BY id DESC LIMIT ?2)")
      .bind(1, org)
      .bind(2, limits_.audit_kept)
      .run();
}

ApiResponse OrgApi::handle(const ApiRequest& req) {
  std::lock_guard lk(mu_);
  std::string_view target = req.target;
  // "/vn/org/me?x=1" becomes "org/me". The result is a view into req.target, and a target shorter
  // than the prefix would make substr throw, so only paths that is_org_api_path accepts belong
  // here.
  std::string_view path = target.substr(0, target.find('?')).substr(4);  // after "/vn/"
  return route(req, path);
}

// Order matters: method, then body, then the calls without account, then the caller, then the
// admin test. A new GET call has to be entered in `reads`, or it is refused as a wrong method.
ApiResponse OrgApi::route(const ApiRequest& req, std::string_view path) {
  static const std::string_view reads[] = {"org/me", "org/devices", "org/audit", "setup/inbox", "org/groups",
                                           "org/shares"};
  bool is_read = std::find(std::begin(reads), std::end(reads), path) != std::end(reads);
  // GET setup/CODE is the page for people; setup/inbox has the same prefix and is kept out by
  // is_read.
  if (req.method == "GET" && !is_read && path.starts_with("setup/")) return setup_page(path.substr(6));
  if (is_read) {
    if (req.method != "GET") return fail(405, "method not allowed");
  } else if (req.method != "POST") {
    return fail(405, "method not allowed");
  }

  json body = json::object();
  if (!is_read) {
    // The size is tested first, so that an oversized body costs neither a UTF-8 scan nor a parse.
    if (req.body.size() > limits_.max_body) return bad("body too large");
    if (!base::is_valid_utf8(req.body)) return bad("body is not UTF-8");
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // fails the next test.
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return bad("body is not a JSON object");
  }
  // The calls a PC makes for itself: no account.
  if (path == "setup/claim") return setup_claim(body);
  if (path == "setup/lookup") return setup_lookup(body);
  if (path == "org/device/status") return device_status(body);
  if (path == "org/device/leave") return device_leave(body);

  // Below this line there is a signed-in caller, though not necessarily one with an organisation.
  auto c = caller(req);
  if (!c) return fail(401, "nicht angemeldet");
  if (path == "org/me") return me(*c);
  if (path == "org/devices") return devices(*c);
  if (path == "org/groups") return groups(*c);
  if (path == "org/device/ticket") return device_ticket(*c, body);
  if (path == "org/share") return share_create(*c, body);
  // Everything else changes the organisation: admins only.
  static const std::string_view admin_calls[] = {
      "org/audit",        "setup/inbox",      "setup/create",     "setup/revoke",     "org/device/rename",
      "org/device/remove", "org/group/create", "org/group/rename", "org/group/delete", "org/group/items",
      "org/share/revoke", "org/shares/transfer", "org/shares"};
  // Looked up before the admin test, so an unknown path is 404 for members and admins alike.
  if (std::find(std::begin(admin_calls), std::end(admin_calls), path) == std::end(admin_calls))
    return fail(404, "not found");
  if (!c->admin) return admins_only();
  if (path == "org/audit") return audit_log(*c);
  if (path == "org/shares") return shares(*c);
  if (path == "setup/inbox") return setup_inbox(*c);
  if (path == "setup/create") return setup_create(*c, body);
  if (path == "setup/revoke") return setup_revoke(*c, body);
  if (path == "org/device/rename") return device_rename(*c, body);
  if (path == "org/device/remove") return device_remove(*c, body);
  if (path == "org/group/create") return group_create(*c, body);
  if (path == "org/group/rename") return group_rename(*c, body);
  if (path == "org/group/delete") return group_delete(*c, body);
  if (path == "org/share/revoke") return share_revoke(*c, body);
  if (path == "org/shares/transfer") return share_transfer(*c, body);
  // What is left of admin_calls here is org/group/items. A path added to that list without a
  // dispatch line of its own above would end up in this call.
  return group_items(*c, body);
}

ApiResponse OrgApi::me(const Caller& c) {
  return ok({{"handle", c.handle}, {"name", c.name}, {"email", c.email}, {"user_id", c.user_id},
             {"org", c.org}, {"org_name", c.org_name}, {"is_admin", c.admin}});
}

ApiResponse OrgApi::devices(const Caller& c) {
  json list = json::array();
  // The own organisation's PCs (admins see all of them), then every other PC the
  // caller holds rights on.
  Q q(db_, "SELECT vnid, org, name, enrolled_at FROM org_devices ORDER BY org, name, vnid");
  while (q.row()) {
    std::string vnid = q.text(0);
    int64_t org = q.num(1);
    // The test against 0 keeps callers without an organisation from owning anything.
    bool own = c.org != 0 && org == c.org;
    auto r = rights(c, vnid);
    // An admin sees the organisation's PCs regardless; a plain member sees even the own
    // organisation's PCs only where a share gives some right.
    if (!(own && c.admin) && r.empty()) continue;
    json d = {{"vnid", vnid}, {"name", q.text(2)}, {"since", q.num(3)}, {"org", org},
              {"own_org", own}, {"rights", r},     {"online", online_(vnid)}};
    // PCs of other organisations get no "sessions" member at all, which is different from an empty
    // list. sessions_ is unset until hook_org_api has run.
    if (own) d["sessions"] = sessions_ ? sessions_(vnid) : json::array();
    list.push_back(std::move(d));
  }
  return ok({{"devices", std::move(list)}});
}

ApiResponse OrgApi::audit_log(const Caller& c) {
  json list = json::array();
  Q q(db_, "SELECT at, email, user_id, action, target, detail FROM org_audit WHERE org=? ORDER BY id DESC LIMIT ?");
  q.bind(1, c.org).bind(2, limits_.audit_kept);
  while (q.row())
    list.push_back({{"at", q.num(0)}, {"email", q.text(1)}, {"user_id", q.num(2)}, {"action", q.text(3)},
                    {"target", q.text(4)}, {"detail", q.text(5)}});
  return ok({{"entries", std::move(list)}});
}

ApiResponse OrgApi::device_rename(const Caller& c, const json& body) {
  Fields f(body);
  std::string vnid = f.text("vnid", 12);
  std::string name = f.text("name", limits_.max_name);
  if (!f.error.empty()) return bad(f.error);
  // The length limit was applied to the untrimmed text; a name of blanks alone passes it and is
  // caught by the next line.
  name = std::string(base::trim_unicode(name));
  if (name.empty()) return bad("name is empty");
  // One query does two jobs: it fetches the old name for the log and proves the PC belongs to the
  // caller's organisation. Another organisation's PC reads as 404, just like one that does not
  // exist.
  Q d(db_, "SELECT name FROM org_devices WHERE vnid=? AND org=?");
  if (!d.bind(1, vnid).bind(2, c.org).row()) return fail(404, "PC nicht in der Organisation");
  if (!Q(db_, "UPDATE org_devices SET name=? WHERE vnid=?").bind(1, name).bind(2, vnid).run()) return store_failed();
  audit(c.org, &c, "device.rename", vnid, d.text(0) + " -> " + name);
  return ok();
}

ApiResponse OrgApi::device_remove(const Caller& c, const json& body) {
  Fields f(body);
  std::string vnid = f.text("vnid", 12);
  if (!f.error.empty()) return bad(f.error);
  Q d(db_, "SELECT name FROM org_devices WHERE vnid=? AND org=?");
  if (!d.bind(1, vnid).bind(2, c.org).row()) return fail(404, "PC nicht in der Organisation");
  // Read before drop_device deletes the row, because the log entry still needs the name.
  std::string name = d.text(0);
  orgdb::Tx tx(db_);
  if (!tx.ok() || !drop_device(vnid)) return store_failed();
  audit(c.org, &c, "device.remove", vnid, name);
  if (!tx.commit()) return store_failed();
  return ok();
}

// Both callers open a transaction first and leave without a commit when this returns false, so a
// half-removed PC is not committed.
bool OrgApi::drop_device(const std::string& vnid) {
  // Every share of this PC ends with it.
  std::vector<int64_t> ended;
  for (Q sh(db_, "SELECT id FROM org_shares WHERE vnid=?"); sh.bind(1, vnid).row();) ended.push_back(sh.num(0));
  // The ids were gathered beforehand so that no open query walks org_shares while revoke_tree
  // works on it.
  for (int64_t id : ended) revoke_tree(id);
  return Q(db_, "DELETE FROM org_devices WHERE vnid=?").bind(1, vnid).run() &&
         Q(db_, "DELETE FROM org_group_items WHERE ref=? AND kind='vn'").bind(1, vnid).run();
}

// The PC itself leaves, proven by its machine identity; a PC the relay does not
// know, or one of no organisation, was owned by none.
ApiResponse OrgApi::device_leave(const json& body) {
  Fields f(body);
  std::string secret = f.text("secret", 128);
  if (!f.error.empty()) return bad(f.error);
  Q host(db_, "SELECT id FROM hosts WHERE identity_hash=?");
  // The table holds the secret's SHA-256, so the hash is what is looked up. The PC's ID then comes
  // from that row and not from the body: a caller can only take out the PC whose secret it knows.
  if (!host.bind(1, sha256_hex(secret)).row()) return ok({{"was_owned", false}});
  std::string vnid = host.text(0);
  Q d(db_, "SELECT org, name FROM org_devices WHERE vnid=?");
  // Leaving twice is therefore harmless: the second call succeeds with was_owned false.
  if (!d.bind(1, vnid).row()) return ok({{"was_owned", false}});
  int64_t org = d.num(0);
  std::string name = d.text(1);
  orgdb::Tx tx(db_);
  if (!tx.ok() || !drop_device(vnid)) return store_failed();
  audit(org, nullptr, "device.leave", vnid, name);
  if (!tx.commit()) return store_failed();
  return ok({{"was_owned", true}});
}

// Unlike device_leave, an unknown secret is a 404 here; a known PC without an organisation gets
// "owned" false. enrolled_at is in milliseconds, as setup_claim stored it.
ApiResponse OrgApi::device_status(const json& body) {
  Fields f(body);
  std::string secret = f.text("secret", 128);
  if (!f.error.empty()) return bad(f.error);
  Q host(db_, "SELECT id FROM hosts WHERE identity_hash=?");
  if (!host.bind(1, sha256_hex(secret)).row()) return fail(404, "unbekannter PC");
  std::string vnid = host.text(0);
  Q d(db_, "SELECT org, enrolled_at FROM org_devices WHERE vnid=?");
  if (!d.bind(1, vnid).row()) return ok({{"vnid", vnid}, {"owned", false}});
  return ok({{"vnid", vnid}, {"owned", true}, {"owner_org", d.num(0)}, {"enrolled_at", d.num(1)}});
}

ApiResponse OrgApi::device_ticket(const Caller& c, const json& body) {
  Fields f(body);
  std::string vnid = f.text("vnid", 12);
  if (!f.error.empty()) return bad(f.error);
  auto r = rights(c, vnid);
  // rights() is empty for an unknown PC, so that case usually ends here with 403 as well.
  if (std::find(r.begin(), r.end(), "control") == r.end()) return fail(403, "keine Rechte zum Fernsteuern");
  Q d(db_, "SELECT org, no_confirm FROM org_devices WHERE vnid=?");
  if (!d.bind(1, vnid).row()) return fail(404, "unbekannter PC");
  int64_t org = d.num(0);
  // The role follows the organisation that owns the PC: an admin of organisation 3 who holds a
  // share on a PC of 7 gets a "member" ticket.
  bool admin = c.admin && org == c.org;
  // The clock gives milliseconds and the ticket carries seconds: 1700000000123 becomes 1700000000,
  // and "exp" adds ticket_seconds to that.
  int64_t now = now_ms_() / 1000;
  json p = {{"v", 1},           {"d", vnid},
            {"o", org},         {"u", c.user_id},
            {"n", c.name.empty() ? c.email : c.name},
            {"iat", now},       {"exp", now + limits_.ticket_seconds},
            {"x", random_hex(16)}, {"r", admin ? "admin" : "member"}};
  // Needs both an admin and a PC enrolled with no_confirm. In any other case the member is left
  // out rather than set to 0.
  if (admin && d.num(1) != 0) p["nc"] = 1;
  auto ticket = signer_.sign_document(p);
  if (!ticket) return fail(500, ticket.error().text());
  return ok({{"ticket", *ticket}});
}

ApiResponse OrgApi::setup_create(const Caller& c, const json& body) {
  Fields f(body);
  std::string password = f.text("password", limits_.max_password);
  std::string name_hint = f.text("name_hint", 40, false);
  // A code without a count sets up one PC; 0 asks for no limit.
  int64_t max_uses = body.contains("max_uses") ? f.number("max_uses", 0, limits_.max_uses) : 1;
  std::string consent = f.text("consent", 16, false);
  bool no_confirm = f.flag("no_confirm");
  // Checked for type and length only; the value is not used.
  f.text("brand", 40, false);
  if (!f.error.empty()) return bad(f.error);
  password = std::string(base::trim_unicode(password));
  // Counted after trimming, so blanks at the ends do not help a short password over the minimum.
  if (orgdb::chars(password) < limits_.min_password) return bad("password too short");
  if (consent.empty()) consent = "ask";
  if (consent != "ask" && consent != "unattended") return bad("consent is not ask or unattended");
  // Counts each code that is not revoked, used-up ones included, so revoking is what makes room
  // under the limit.
  Q open(db_, "SELECT COUNT(*) FROM setup_codes WHERE org=? AND revoked=0");
  if (open.bind(1, c.org).row() && open.num(0) >= limits_.open_codes_per_org) return fail(429, "zu viele offene Codes");
  std::string code = new_code();
  // The code is the `aad` of the sealed password, which ties the text to its row: copied to
  // another code's row it would not open. `at` is in seconds here.
  if (!Q(db_, "INSERT INTO setup_codes(code,org,creator,password,name_hint,max_uses,uses,consent,no_confirm,at,revoked) "
              "VALUES(?,?,?,?,?,?,0,?,?,?,0)")
           .bind(1, code)
           .bind(2, c.org)
           .bind(3, c.handle)
           .bind(4, seal(password, code))
           .bind(5, std::string(base::trim_unicode(name_hint)))
           .bind(6, max_uses)
           .bind(7, consent)
           .bind(8, int64_t(no_confirm))
           .bind(9, now_ms_() / 1000)
           .run())
    return store_failed();
  return ok({{"code", code}, {"web", public_base_ + "/setup/" + code}});
}

// A code for 3 PCs that has been used once appears in both lists: as pending, and through the PC
// that claimed it. A password that cannot be opened is shown as "" so that one bad row does not
// hide the others.
ApiResponse OrgApi::setup_inbox(const Caller& c) {
  json pending = json::array(), claimed = json::array();
  Q p(db_, "SELECT code, name_hint, max_uses, uses, at FROM setup_codes WHERE org=? AND revoked=0 "
           "AND (max_uses=0 OR uses<max_uses) ORDER BY at DESC, code");
  p.bind(1, c.org);
  while (p.row())
    pending.push_back({{"code", p.text(0)}, {"name_hint", p.text(1)}, {"max_uses", p.num(2)}, {"uses", p.num(3)},
                       {"at", p.num(4)}});
  Q k(db_, "SELECT s.vnid, s.name, s.at, c.code, c.password FROM setup_claims s JOIN setup_codes c ON c.code=s.code "
           "WHERE c.org=? ORDER BY s.at DESC LIMIT 50");
  k.bind(1, c.org);
  while (k.row())
    claimed.push_back({{"id", k.text(0)}, {"name", k.text(1)}, {"at", k.num(2)},
                       {"password", open_sealed(k.text(4), k.text(3)).value_or("")}});
  return ok({{"pending", std::move(pending)}, {"claimed", std::move(claimed)}});
}

ApiResponse OrgApi::setup_revoke(const Caller& c, const json& body) {
  Fields f(body);
  std::string code = f.text("code", 24);
  if (!f.error.empty()) return bad(f.error);
  // Another organisation's code and one already revoked match no row and read as unknown. PCs that
  // were set up with the code stay enrolled.
  Q u(db_, "UPDATE setup_codes SET revoked=1 WHERE code=? AND org=? AND revoked=0");
  if (!u.bind(1, code).bind(2, c.org).run()) return store_failed();
  // sqlite3_changes speaks of the latest write on this connection, so no other statement may come
  // in between.
  int n = sqlite3_changes(db_);
  if (n == 0) return fail(404, "Code unbekannt");
  return ok({{"revoked", n}});
}

// Redeems a code for a PC. What can be refused is settled before the transaction starts, so a
// failed claim does not use up one of the code's uses.
ApiResponse OrgApi::setup_claim(const json& body) {
  Fields f(body);
  std::string code = f.text("code", 24);
  std::string vnid = f.text("id", 12);
  std::string name = f.text("name", limits_.max_name, false);
  std::string secret = f.text("secret", 128);
  if (!f.error.empty()) return bad(f.error);
  if (auto refused = refuse_code_caller(code, vnid, secret)) return *refused;
  Q k(db_, "SELECT org, creator, password, name_hint, max_uses, uses, consent, no_confirm, revoked FROM setup_codes "
           "WHERE code=?");
  if (!k.bind(1, code).row()) {
    // Only an unknown code counts as a miss here; one that exists but is revoked or used up gets
    // 410 below and costs the PC nothing.
    note_code_miss(vnid);
    return fail(404, "Code unbekannt oder abgelaufen");
  }
  int64_t org = k.num(0), max_uses = k.num(4), uses = k.num(5);
  std::string creator = k.text(1), sealed = k.text(2), name_hint = k.text(3), consent = k.text(6);
  bool no_confirm = k.num(7) != 0;
  // With max_uses 2, uses 0 and 1 go through and 2 is refused; with max_uses 0 the count is not
  // looked at.
  if (k.num(8) != 0 || (max_uses > 0 && uses >= max_uses)) return fail(410, "Code wurde schon verwendet");
  auto password = open_sealed(sealed, code);
  if (!password) return fail(500, "sealed password cannot be opened");
  name = std::string(base::trim_unicode(name));
  // The name falls back from the PC's own to the creator's hint and then to the ID, so the stored
  // name is not empty.
  if (name.empty()) name = name_hint.empty() ? vnid : name_hint;

  // Read once, so that the rows agree: org_devices and org_shares store milliseconds, setup_claims
  // and the account's device seconds.
  int64_t now_ms = now_ms_();
  orgdb::Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // The chain stops at the first write that fails. A PC that is already enrolled moves to the
  // code's organisation and takes over its no_confirm. The share is inserted by a SELECT on
  // accounts, so a creator without an account yields no share and still no failure.
  bool written =
      Q(db_, "UPDATE setup_codes SET uses=uses+1 WHERE code=?").bind(1, code).run() &&
      Q(db_, "INSERT INTO org_devices(vnid,org,name,enrolled_at,no_confirm) VALUES(?,?,?,?,?) "
             "ON CONFLICT(vnid) DO UPDATE SET org=excluded.org, name=excluded.name, enrolled_at=excluded.enrolled_at, "
             "no_confirm=excluded.no_confirm")
          .bind(1, vnid)
          .bind(2, org)
          .bind(3, name)
          .bind(4, now_ms)
          .bind(5, int64_t(no_confirm))
          .run() &&
      // The creator keeps the installer's rights on the PC until an admin takes them back.
      Q(db_, "INSERT INTO org_shares(org,grp,vnid,parent,target_kind,target_id,rights,expires_at,installer,created_by,"
             "created_at) SELECT ?,0,?,0,'user',rowid,?,0,1,rowid,? FROM accounts WHERE handle=?")
          .bind(1, org)
          .bind(2, vnid)
          .bind(3, json(kInstallerRights).dump())
          .bind(4, now_ms)
          .bind(5, creator)
          .run() &&
      Q(db_, "INSERT INTO setup_claims(code,vnid,name,at) VALUES(?,?,?,?)")
          .bind(1, code)
          .bind(2, vnid)
          .bind(3, name)
          .bind(4, now_ms / 1000)
          .run() &&
      add_account_device(db_, creator, vnid, name, now_ms / 1000);
  if (!written) return store_failed();
  audit(org, nullptr, "device.enroll", vnid, name);
  if (!tx.commit()) return store_failed();
  // Only for display and after the commit: without an account row the creator's handle is shown.
  Q owner(db_, "SELECT name FROM accounts WHERE handle=?");
  std::string owner_name = owner.bind(1, creator).row() ? owner.text(0) : creator;
  return ok({{"password", *password}, {"name_hint", name_hint}, {"owner", owner_name}, {"consent", consent},
             {"tunnel", nullptr}, {"owner_org", org}, {"enrolled", true}, {"indicator", true}});
}

// The gate shared by setup_claim and setup_lookup; no value means go on. Malformed input is turned
// away first and does not count as a miss.
std::optional<ApiResponse> OrgApi::refuse_code_caller(const std::string& code, const std::string& vnid,
                                                      const std::string& secret) {
  if (!is_code(code)) return bad("code is not a set-up code");
  if (!is_vnid(vnid)) return bad("id is not a PC ID");
  Q host(db_, "SELECT id FROM hosts WHERE identity_hash=?");
  // The secret has to belong to the very PC that is named. As this comes before code_misses_ is
  // touched, nobody can use up another PC's tries or fill the map with invented IDs.
  if (!host.bind(1, sha256_hex(secret)).row() || host.text(0) != vnid) return fail(403, "PC nicht nachgewiesen");
  // Codes are short enough to guess: a PC that keeps naming unknown ones waits.
  auto& misses = code_misses_[vnid];
  // Misses older than the window drop off the front. At code_misses remaining entries the PC gets
  // 429 until the oldest has aged out; a refused call adds no entry, so asking again does not
  // prolong the wait.
  int64_t now = now_ms_();
  while (!misses.empty() && now - misses.front() >= limits_.code_miss_window_ms) misses.pop_front();
  // The lookup above created an entry even for a PC without misses; erasing it keeps the map
  // small. `misses` refers to nothing after this and must not be used again.
  if (misses.empty()) code_misses_.erase(vnid);
  else if (misses.size() >= limits_.code_misses) return fail(429, "zu viele unbekannte Codes");
  return std::nullopt;
}

// Called only after refuse_code_caller has let the PC through. Appending keeps the oldest time in
// front, which the pruning there relies on.
void OrgApi::note_code_miss(const std::string& vnid) { code_misses_[vnid].push_back(now_ms_()); }

// The organisation a code would set the PC up for, before the PC redeems it: only its
// name, and the code stays as it was.
ApiResponse OrgApi::setup_lookup(const json& body) {
  Fields f(body);
  std::string code = f.text("code", 24);
  std::string vnid = f.text("id", 12);
  std::string secret = f.text("secret", 128);
  if (!f.error.empty()) return bad(f.error);
  // The same gate and the same list of misses as in setup_claim, so trying codes here uses up the
  // tries there too.
  if (auto refused = refuse_code_caller(code, vnid, secret)) return *refused;
  // The LEFT JOIN still finds a code whose organisation row is gone; an inner join would count it
  // as a miss.
  Q k(db_, "SELECT o.name, c.max_uses, c.uses, c.revoked FROM setup_codes c LEFT JOIN orgs o ON o.num=c.org "
           "WHERE c.code=?");
  // Used up or revoked reads as unknown: the answer says no more than whether the code would work.
  if (!k.bind(1, code).row() || k.num(3) != 0 || (k.num(1) > 0 && k.num(2) >= k.num(1))) {
    // Stricter than setup_claim: a revoked or used-up code counts as a miss here as well.
    note_code_miss(vnid);
    return fail(404, "Code unbekannt oder abgelaufen");
  }
  return ok({{"org_name", k.text(0)}});
}

// Shown without sign-in and without a look into the database: any well-formed code gets the page,
// so it does not reveal which codes exist. Enrolment starts with the link, which hands the code to
// the program on the PC.
ApiResponse OrgApi::setup_page(std::string_view code) {
  if (!is_code(code)) return fail(404, "not found");
  std::string c = html_escape(code);
  ApiResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Setup " + c +
           "</title></head><body><h1>Setup-Code " + c + "</h1><p><a href=\"ondara://setup/" + c +
           "\">Diesen PC einrichten</a></p></body></html>";
  return r;
}

// Both callbacks hold plain references, so the hub and the OrgApi each have to live as long as the
// other may still call.
void hook_org_api(Hub& hub, OrgApi& org) {
  hub.set_viewer_lookup([&org](const std::string& handle) -> std::optional<net::ViewerInfo> {
    auto v = org.viewer_of(handle);
    if (!v) return std::nullopt;
    net::ViewerInfo info{true, v->name, v->email, v->org_name, std::nullopt};
    // 0 means no organisation and leaves info.org unset, so it cannot pass for a real number.
    if (v->org != 0) info.org = v->org;
    return info;
  });
  // devices() calls this with OrgApi's lock held, while the viewer lookup takes that lock coming
  // from the hub. The hub must therefore not hold a lock that sessions_of needs while it looks up
  // a viewer, or the two could wait for each other.
  org.set_sessions([&hub](const std::string& vnid) {
    json list = json::array();
    for (const auto& s : hub.sessions_of(vnid))
      list.push_back({{"state", s.state}, {"name", s.name}, {"kind", ""}, {"since", s.since_ms}});
    return list;
  });
}

}  // namespace relay
