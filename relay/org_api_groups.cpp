// Groups of an organisation and the shares that give people rights on its PCs.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/org_api.hpp"
#include "relay/org_api_reply.hpp"
#include "relay/org_db.hpp"

namespace relay {

using nlohmann::json;
using orgdb::Q;
using namespace orgreply;


namespace {


// share_of reads these columns by position, 0 to 11, so a change of order here must be made there
// too. Each SELECT whose rows go to share_of is built from this list.
constexpr const char* kShareColumns =
    "id, org, grp, parent, target_id, expires_at, created_by, created_at, vnid, target_kind, rights, installer";

// Needs a statement that already stands on a row. A 0 in grp means no group, in parent an original
// share, in expires_at no end.
OrgApi::Share share_of(const Q& q) {
  OrgApi::Share s;
  s.id = q.num(0), s.org = q.num(1), s.grp = q.num(2), s.parent = q.num(3), s.target_id = q.num(4);
  s.expires_at = q.num(5), s.created_by = q.num(6), s.created_at = q.num(7);
  s.vnid = q.text(8), s.target_kind = q.text(9);
  // The false makes the parser return a discarded value instead of throwing, so an unreadable
  // rights text gives a share without rights and the call goes on.
  json r = json::parse(q.text(10), nullptr, false);
  if (r.is_array())
    for (const auto& e : r)
      if (e.is_string()) s.rights.push_back(e.get<std::string>());
  s.installer = q.num(11) != 0;
  return s;
}

// An unsigned whole number member; none when it is missing or of another type.
std::optional<int64_t> id_member(const json& j, const char* key) {
  auto it = j.find(key);
  // SQLite integers are signed, so anything above INT64_MAX is refused before the cast could turn
  // it negative. -1 and 5.0 fail the type test; 0 passes, which share_create needs for "no
  // expiry".
  if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(it->get<uint64_t>());
}

std::optional<std::string> text_member(const json& j, const char* key, std::size_t max_chars) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  // Trimming comes before both tests: a name of blanks counts as missing, and outer blanks don't
  // use up max_chars, which counts code points and not bytes.
  std::string v(base::trim_unicode(it->get_ref<const std::string&>()));
  if (v.empty() || orgdb::chars(v) > max_chars) return std::nullopt;
  return v;
}

bool digits_only(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Can run on a database that already has the tables. The accounts table has a text key, so its
// implicit rowid serves as the user id in target_id and created_by. AUTOINCREMENT keeps the id of
// a deleted group or share from being given out again, so a left-over reference can't come to
// point at a newer row.
Status ensure_org_tables(sqlite3* db) {
  const char* schema =
      "CREATE TABLE IF NOT EXISTS hosts(identity_hash TEXT PRIMARY KEY, id TEXT UNIQUE NOT NULL, created INTEGER);"
      "CREATE TABLE IF NOT EXISTS accounts(handle TEXT PRIMARY KEY, person TEXT UNIQUE NOT NULL, name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS orgs(num INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS org_members(org INTEGER NOT NULL, handle TEXT NOT NULL, admin INTEGER NOT NULL,"
      " PRIMARY KEY(org,handle));"
      "CREATE TABLE IF NOT EXISTS org_devices(vnid TEXT PRIMARY KEY, org INTEGER NOT NULL, name TEXT NOT NULL,"
      " enrolled_at INTEGER NOT NULL, no_confirm INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS org_groups(id INTEGER PRIMARY KEY AUTOINCREMENT, org INTEGER NOT NULL,"
      " name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS org_group_items(grp INTEGER NOT NULL, kind TEXT NOT NULL, ref TEXT NOT NULL,"
      " name TEXT NOT NULL, PRIMARY KEY(grp,kind,ref));"
      "CREATE TABLE IF NOT EXISTS org_shares(id INTEGER PRIMARY KEY AUTOINCREMENT, org INTEGER NOT NULL,"
      " grp INTEGER NOT NULL, vnid TEXT NOT NULL, parent INTEGER NOT NULL, target_kind TEXT NOT NULL,"
      " target_id INTEGER NOT NULL, rights TEXT NOT NULL, expires_at INTEGER NOT NULL, installer INTEGER NOT NULL,"
      " created_by INTEGER NOT NULL, created_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS setup_codes(code TEXT PRIMARY KEY, org INTEGER NOT NULL, creator TEXT NOT NULL,"
      " password TEXT NOT NULL, name_hint TEXT NOT NULL, max_uses INTEGER NOT NULL, uses INTEGER NOT NULL,"
      " consent TEXT NOT NULL, no_confirm INTEGER NOT NULL, at INTEGER NOT NULL, revoked INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS setup_claims(code TEXT NOT NULL, vnid TEXT NOT NULL, name TEXT NOT NULL,"
      " at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS org_audit(id INTEGER PRIMARY KEY AUTOINCREMENT, org INTEGER NOT NULL,"
      " at INTEGER NOT NULL, email TEXT NOT NULL, user_id INTEGER NOT NULL, action TEXT NOT NULL,"
      " target TEXT NOT NULL, detail TEXT NOT NULL);";
  if (auto st = orgdb::run_schema(db, schema, "organisation store"); !st) return st;
  // The accounts of the contacts calls get their e-mail address; already there is fine.
  sqlite3_exec(db, "ALTER TABLE accounts ADD COLUMN email TEXT NOT NULL DEFAULT ''", nullptr, nullptr, nullptr);
  return base::ok();
}

// Looks up by id alone and tests neither organisation nor expiry; callers that act for a person
// must check these themselves, as share_create and share_revoke do.
std::optional<OrgApi::Share> OrgApi::share_by_id(int64_t id) {
  Q q(db_, (std::string("SELECT ") + kShareColumns + " FROM org_shares WHERE id=?").c_str());
  if (!q.bind(1, id).row()) return std::nullopt;
  return share_of(q);
}

// A share counts while it has not expired, its creator is still an admin (installer
// rights excepted) and, when passed on, its parent still counts.
bool OrgApi::effective(const Share& s, int depth) {
  // Bounds the climb through the parents: a loop in the parent column ends here as not effective
  // instead of recursing without end.
  if (depth > 16) return false;
  // Tested again at each level, so an expired parent ends all that was passed on from it, whatever
  // expiry the child carries. A share whose time equals now has already expired.
  if (s.expires_at != 0 && s.expires_at <= now_ms_()) return false;
  if (s.parent != 0) {
    auto p = share_by_id(s.parent);
    // The creator of a passed-on share is not looked at; only the original share at the top has to
    // stand on an admin.
    return p && effective(*p, depth + 1);
  }
  if (s.installer) return true;
  // Asked anew on each call and stored nowhere: taking the admin role from the creator silences
  // the share at once, giving it back revives it.
  Q a(db_, "SELECT 1 FROM org_members m JOIN accounts a ON a.handle=m.handle WHERE a.rowid=? AND m.org=? AND m.admin=1");
  return a.bind(1, s.created_by).bind(2, s.org).row();
}

std::vector<OrgApi::Share> OrgApi::shares_for(const Caller& c) {
  std::vector<Share> out;
  // The last placeholder gets the caller's organisation a second time. It keeps a caller without
  // one (org 0) from matching organisation shares whose target_id is 0.
  Q q(db_, (std::string("SELECT ") + kShareColumns +
            " FROM org_shares WHERE (target_kind='user' AND target_id=?) OR (target_kind='org' AND target_id=? AND ?<>0)"
            " ORDER BY id")
               .c_str());
  q.bind(1, c.user_id).bind(2, c.org).bind(3, c.org);
  while (q.row()) {
    Share s = share_of(q);
    if (effective(s)) out.push_back(std::move(s));
  }
  return out;
}

// What a passed-on share covers is its root's PC or group.
OrgApi::Share OrgApi::root_of(const Share& s) {
  // share_create stores a passed-on share with grp 0 and an empty vnid, so its coverage has to be
  // looked up at the top. With share 7 under 4 under 2, the first pass loads 4, the second loads
  // 2, whose parent 0 ends the loop. The 16 steps match the depth effective() accepts, so a share
  // that passes there reaches its root here.
  Share root = s;
  for (int i = 0; root.parent != 0 && i < 16; ++i) {
    auto p = share_by_id(root.parent);
    if (!p) break;
    root = *p;
  }
  return root;
}

bool OrgApi::group_holds_pc(int64_t group, const std::string& vnid) {
  return Q(db_, "SELECT 1 FROM org_group_items WHERE grp=? AND kind='vn' AND ref=?").bind(1, group).bind(2, vnid).row();
}

// Collects the union over the caller's effective shares: the root decides whether the PC is
// covered, the share itself decides which rights it gives. If one share gives A and B and another
// B and C on the same PC, the result is A, B and C. A vnid that is not enrolled gets nothing.
std::vector<std::string> OrgApi::share_rights(const Caller& c, const std::string& vnid) {
  Q d(db_, "SELECT org FROM org_devices WHERE vnid=?");
  if (!d.bind(1, vnid).row()) return {};
  int64_t device_org = d.num(0);
  std::set<std::string> got;
  for (const Share& s : shares_for(c)) {
    Share root = root_of(s);
    // Rights reach only the PCs of the organisation that shared them.
    if (root.org != device_org) continue;
    // A root with a group covers whatever PCs the group holds at this moment, so adding or
    // removing an item changes rights without touching a share.
    bool covers = root.grp != 0 ? group_holds_pc(root.grp, vnid) : root.vnid == vnid;
    if (covers) got.insert(s.rights.begin(), s.rights.end());
  }
  std::vector<std::string> out;
  // Walking kAllRights gives the result a fixed order and drops stored names that are not in that
  // list.
  for (const auto& r : kAllRights)
    if (got.contains(r)) out.push_back(r);
  return out;
}

json OrgApi::group_items_json(const Caller& c, int64_t group, const std::vector<std::string>* /*received*/) {
  json items = json::array();
  // Descending order puts the kinds as vn, tv, rdp.
  Q q(db_, "SELECT kind, ref, name FROM org_group_items WHERE grp=? ORDER BY kind DESC, name, ref");
  q.bind(1, group);
  while (q.row()) {
    std::string kind = q.text(0), ref = q.text(1);
    json it = {{"kind", kind}, {"ref", ref}, {"name", q.text(2)}};
    if (kind == "vn") {
      Q d(db_, "SELECT org, name FROM org_devices WHERE vnid=?");
      bool known = d.bind(1, ref).row();
      // known has to come first, since without a row there is no column to read from d.
      it["own_org"] = known && c.org != 0 && d.num(0) == c.org;
      if (known && it["name"].get_ref<const std::string&>().empty()) it["name"] = d.text(1);
      it["online"] = online_(ref);
      // The rights shown are the caller's on this PC as a whole, not just those of the share that
      // led to the group.
      it["rights"] = rights(c, ref);
    } else {
      // Shares give rights on vn items only (see group_holds_pc), so the other kinds carry an
      // empty list.
      it["own_org"] = false;
      it["rights"] = json::array();
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Deletes a share and everything passed on from it, deepest first, and returns the number of rows
// gone. If 2 has the children 4 and 5, and 5 has the child 9, then 4 gives 1, 5 gives 2 and the
// whole call 4. Callers wrap it in a transaction so that a tree is not left half deleted.
int64_t OrgApi::revoke_tree(int64_t share_id) {
  std::vector<int64_t> children;
  // The ids are gathered first so that no SELECT is still open on org_shares while the recursion
  // deletes from it. The bind in the loop condition takes effect before the first step only;
  // SQLite refuses it on a running statement, and the rows simply continue.
  for (Q q(db_, "SELECT id FROM org_shares WHERE parent=?"); q.bind(1, share_id).row();) children.push_back(q.num(0));
  int64_t n = 0;
  for (int64_t child : children) n += revoke_tree(child);
  Q(db_, "DELETE FROM org_shares WHERE id=?").bind(1, share_id).run();
  // Must directly follow the DELETE, as sqlite3_changes reports the latest change on the
  // connection. It adds 1, or 0 if the row was already gone.
  return n + sqlite3_changes(db_);
}

ApiResponse OrgApi::groups(const Caller& c) {
  json list = json::array();
  if (c.org != 0) {
    Q q(db_, "SELECT id, name FROM org_groups WHERE org=? ORDER BY name, id");
    q.bind(1, c.org);
    while (q.row())
      list.push_back({{"id", q.num(0)}, {"name", q.text(1)}, {"own", true}, {"items", group_items_json(c, q.num(0), nullptr)}});
  }
  for (const Share& s : shares_for(c)) {
    Share root = root_of(s);
    // Skips shares of a single PC, and groups of the caller's own organisation, which the first
    // part has listed. A foreign group received through two shares appears twice; share_id tells
    // the entries apart.
    if (root.grp == 0 || root.org == c.org) continue;
    Q g(db_, "SELECT name FROM org_groups WHERE id=?");
    if (!g.bind(1, root.grp).row()) continue;
    list.push_back({{"id", root.grp},
                    {"name", g.text(0)},
                    {"own", false},
                    {"items", group_items_json(c, root.grp, &s.rights)},
                    {"shared_rights", s.rights},
                    {"share_id", s.id},
                    {"expires_at", s.expires_at}});
  }
  return ok({{"groups", std::move(list)}});
}

ApiResponse OrgApi::shares(const Caller& c) {
  json list = json::array();
  // Passed-on shares keep the organisation of their root, so this also lists those created by
  // people outside it. Expired ones are listed as well.
  Q q(db_, (std::string("SELECT ") + kShareColumns + " FROM org_shares WHERE org=? ORDER BY id").c_str());
  q.bind(1, c.org);
  while (q.row()) {
    Share s = share_of(q);
    json j = {{"id", s.id},          {"group_id", s.grp},         {"vnid", s.vnid},           {"parent_id", s.parent},
              {"target_kind", s.target_kind}, {"target_id", s.target_id}, {"rights", s.rights},
              {"expires_at", s.expires_at},   {"installer", s.installer}, {"created_by", s.created_by},
              {"created_at", s.created_at}};
    // Only an original share stands on its creator; the rest follow their parent.
    Share undated = s;
    // With the expiry cleared, effective() on an original share comes down to whether its creator
    // is still an admin, so a share that merely ran out is not reported as orphaned.
    undated.expires_at = 0;
    j["orphaned"] = !s.installer && s.parent == 0 && !effective(undated);
    Q g(db_, "SELECT name FROM org_groups WHERE id=?");
    j["group_name"] = s.grp != 0 && g.bind(1, s.grp).row() ? g.text(0) : std::string();
    Q e(db_, "SELECT email FROM accounts WHERE rowid=?");
    j["target_email"] = s.target_kind == "user" && e.bind(1, s.target_id).row() ? e.text(0) : std::string();
    list.push_back(std::move(j));
  }
  return ok({{"shares", std::move(list)}});
}

ApiResponse OrgApi::group_create(const Caller& c, const json& body) {
  auto name = text_member(body, "name", limits_.max_name);
  if (!name) return bad("name missing, empty or too long");
  if (!Q(db_, "INSERT INTO org_groups(org,name) VALUES(?,?)").bind(1, c.org).bind(2, *name).run()) return store_failed();
  // Read before audit(), because a further insert on this connection would replace the value.
  int64_t id = sqlite3_last_insert_rowid(db_);
  audit(c.org, &c, "group.create", std::to_string(id), *name);
  return ok({{"id", id}});
}

ApiResponse OrgApi::group_rename(const Caller& c, const json& body) {
  auto id = id_member(body, "id");
  auto name = text_member(body, "name", limits_.max_name);
  if (!id || !name) return bad("id or name missing or wrong");
  // The organisation is part of the lookup, so a foreign group gets the same 404 as one that
  // doesn't exist. The statement stays on its row because the audit entry below still reads the
  // old name from it.
  Q old(db_, "SELECT name FROM org_groups WHERE id=? AND org=?");
  if (!old.bind(1, *id).bind(2, c.org).row()) return fail(404, "Gruppe unbekannt");
  if (!Q(db_, "UPDATE org_groups SET name=? WHERE id=?").bind(1, *name).bind(2, *id).run()) return store_failed();
  audit(c.org, &c, "group.rename", std::to_string(*id), old.text(0) + " -> " + *name);
  return ok();
}

ApiResponse OrgApi::group_delete(const Caller& c, const json& body) {
  auto id = id_member(body, "id");
  if (!id) return bad("id missing or wrong");
  Q old(db_, "SELECT name FROM org_groups WHERE id=? AND org=?");
  if (!old.bind(1, *id).bind(2, c.org).row()) return fail(404, "Gruppe unbekannt");
  // From here each early return rolls back through the destructor of tx, so the group, its items
  // and its shares go together or not at all.
  orgdb::Tx tx(db_);
  if (!tx.ok()) return store_failed();
  std::vector<int64_t> ended;
  // Finds just the shares made directly on the group. Those passed on have grp 0 and are reached
  // by revoke_tree through their parent, so the shares must go before the group.
  for (Q q(db_, "SELECT id FROM org_shares WHERE grp=?"); q.bind(1, *id).row();) ended.push_back(q.num(0));
  int64_t revoked = 0;
  for (int64_t s : ended) revoked += revoke_tree(s);
  if (!Q(db_, "DELETE FROM org_group_items WHERE grp=?").bind(1, *id).run() ||
      !Q(db_, "DELETE FROM org_groups WHERE id=?").bind(1, *id).run())
    return store_failed();
  audit(c.org, &c, "group.delete", std::to_string(*id), old.text(0));
  if (!tx.commit()) return store_failed();
  return ok({{"revoked", revoked}});
}

ApiResponse OrgApi::group_items(const Caller& c, const json& body) {
  auto id = id_member(body, "id");
  if (!id) return bad("id missing or wrong");
  if (!Q(db_, "SELECT 1 FROM org_groups WHERE id=? AND org=?").bind(1, *id).bind(2, c.org).row())
    return fail(404, "Gruppe unbekannt");
  struct Item {
    std::string kind, ref, name;
  };
  // Returns an error text, or none when the list is fine; a missing key counts as an empty list.
  auto read = [&](const char* key, bool with_name, std::vector<Item>& out) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (!it->is_array() || it->size() > 100) return std::string(key) + " is not a list of at most 100 items";
    for (const json& e : *it) {
      if (!e.is_object()) return std::string(key) + ": item is not an object";
      Item i;
      for (auto [k, v] : {std::pair{"kind", &i.kind}, {"ref", &i.ref}, {"name", &i.name}}) {
        auto m = e.find(k);
        // A missing member stays empty here. For kind and ref the tests below then refuse the
        // item, so only the name is optional.
        if (m == e.end()) continue;
        if (!m->is_string()) return std::string(key) + ": " + k + " is not a string";
        *v = m->get<std::string>();
      }
      if (i.kind != "vn" && i.kind != "tv" && i.kind != "rdp") return std::string(key) + ": unknown kind";
      if (!digits_only(i.ref, 6, 12)) return std::string(key) + ": ref is not an ID";
      // A removal is matched by kind and ref alone, so its name is dropped before the length test
      // and can't cause a refusal.
      if (!with_name) i.name.clear();
      if (orgdb::chars(i.name) > limits_.max_name) return std::string(key) + ": name too long";
      out.push_back(std::move(i));
    }
    return std::nullopt;
  };
  std::vector<Item> add, remove;
  if (auto e = read("add", true, add)) return bad(*e);
  if (auto e = read("remove", false, remove)) return bad(*e);
  // Both lists have been checked in full by now; a bad item in either leaves the group untouched.
  orgdb::Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // An item already in the group meets the primary key (grp, kind, ref) and just gets the new
  // name.
  for (const Item& i : add)
    if (!Q(db_, "INSERT INTO org_group_items(grp,kind,ref,name) VALUES(?,?,?,?) ON CONFLICT DO UPDATE SET name=excluded.name")
             .bind(1, *id)
             .bind(2, i.kind)
             .bind(3, i.ref)
             .bind(4, std::string(base::trim_unicode(i.name)))
             .run())
      return store_failed();
  // Runs after the additions, so an item named in both lists ends up removed.
  for (const Item& i : remove)
    if (!Q(db_, "DELETE FROM org_group_items WHERE grp=? AND kind=? AND ref=?").bind(1, *id).bind(2, i.kind).bind(3, i.ref).run())
      return store_failed();
  // Counts the items asked for, not the rows changed: removing one that wasn't there still adds to
  // the second number.
  audit(c.org, &c, "group.items", std::to_string(*id),
        "+" + std::to_string(add.size()) + " -" + std::to_string(remove.size()));
  if (!tx.commit()) return store_failed();
  int64_t shared_with = 0;
  // Counts the effective shares made directly on the group, each true adding 1; passed-on shares
  // have grp 0 and don't match.
  for (Q q(db_, (std::string("SELECT ") + kShareColumns + " FROM org_shares WHERE grp=?").c_str()); q.bind(1, *id).row();)
    shared_with += effective(share_of(q));
  return ok({{"shared_with", shared_with}});
}

ApiResponse OrgApi::share_create(const Caller& c, const json& body) {
  auto group_id = id_member(body, "group_id");
  auto parent_id = id_member(body, "parent_id");
  // Equal truth values mean both or neither was given. A group_id makes an original share, a
  // parent_id passes a received one on.
  if (bool(group_id) == bool(parent_id)) return bad("exactly one of group_id and parent_id");
  auto email = text_member(body, "target_email", 120);
  if (!email) return bad("target_email missing");
  std::string kind = body.value("target_kind", std::string("user"));
  if (kind != "user" && kind != "org") return bad("target_kind is not user or org");
  auto rit = body.find("rights");
  if (rit == body.end() || !rit->is_array() || rit->empty()) return bad("rights missing");
  std::set<std::string> wanted;
  for (const json& r : *rit) {
    if (!r.is_string() || std::find(kAllRights.begin(), kAllRights.end(), r.get<std::string>()) == kAllRights.end())
      return bad("unknown right");
    wanted.insert(r.get<std::string>());
  }
  int64_t expires_at = 0;
  if (auto e = body.find("expires_at"); e != body.end()) {
    auto v = id_member(body, "expires_at");
    if (!v) return bad("expires_at is not a time");
    expires_at = *v;
    if (expires_at != 0 && expires_at <= now_ms_()) return bad("expires_at lies in the past");
  }
  // A person in several organisations is taken with one of them, preferably one they administer.
  // Without any, the subquery gives NULL, which num() returns as 0.
  Q t(db_, "SELECT a.rowid, (SELECT m.org FROM org_members m WHERE m.handle=a.handle ORDER BY m.admin DESC LIMIT 1) "
           "FROM accounts a WHERE a.email=? COLLATE NOCASE");
  if (!t.bind(1, *email).row()) return fail(404, "Diese Person hat sich noch nie angemeldet");
  int64_t target_user = t.num(0), target_org = t.num(1);
  int64_t target_id = kind == "org" ? target_org : target_user;
  if (kind == "org" && target_org == 0) return fail(404, "Diese Person gehört zu keiner Organisation");

  int64_t org = c.org, grp = 0, parent = 0;
  if (group_id) {
    // An original share by anyone else would have no effect, since effective() wants its creator
    // to be an admin.
    if (!c.admin) return fail(403, "nur für Admins der Organisation");
    if (!Q(db_, "SELECT 1 FROM org_groups WHERE id=? AND org=?").bind(1, *group_id).bind(2, c.org).row())
      return fail(404, "Gruppe unbekannt");
    grp = *group_id;
  } else {
    auto p = share_by_id(*parent_id);
    bool mine = p && ((p->target_kind == "user" && p->target_id == c.user_id) ||
                      (p->target_kind == "org" && c.org != 0 && p->target_id == c.org));
    // A received share that has expired or lost its footing can't be passed on, even though its
    // row still exists.
    if (!mine || !effective(*p)) return fail(403, "Freigabe nicht erhalten");
    bool may_share = std::find(p->rights.begin(), p->rights.end(), "share") != p->rights.end();
    // Without the share right an admin may still pass it on inside the own organisation.
    if (!may_share && !(c.admin && kind == "user" && target_org == c.org && c.org != 0))
      return fail(403, "Weitergeben nicht erlaubt");
    for (const auto& r : wanted)
      if (std::find(p->rights.begin(), p->rights.end(), r) == p->rights.end())
        return fail(403, "höchstens die erhaltenen Rechte");
    // A passed-on share ends no later than its parent. With a parent ending at 2000, a wish of 0
    // (no end) or 3000 becomes 2000, while 1500 stays; a parent without an end leaves the wish as
    // it is.
    if (p->expires_at != 0 && (expires_at == 0 || expires_at > p->expires_at)) expires_at = p->expires_at;
    // The organisation of the parent is kept, not that of the caller, so the one that owns the PCs
    // can still list and revoke the share. The audit entry goes there too.
    org = p->org;
    parent = p->id;
  }
  std::vector<std::string> rights;
  for (const auto& r : kAllRights)
    if (wanted.contains(r)) rights.push_back(r);
  if (!Q(db_, "INSERT INTO org_shares(org,grp,vnid,parent,target_kind,target_id,rights,expires_at,installer,created_by,"
              "created_at) VALUES(?,?,'',?,?,?,?,?,0,?,?)")
           .bind(1, org)
           .bind(2, grp)
           .bind(3, parent)
           .bind(4, kind)
           .bind(5, target_id)
           .bind(6, json(rights).dump())
           .bind(7, expires_at)
           .bind(8, c.user_id)
           .bind(9, now_ms_())
           .run())
    return store_failed();
  int64_t id = sqlite3_last_insert_rowid(db_);
  audit(org, &c, "share.create", grp ? "group " + std::to_string(grp) : "share " + std::to_string(parent),
        *email + " " + json(rights).dump());
  return ok({{"id", id}});
}

ApiResponse OrgApi::share_revoke(const Caller& c, const json& body) {
  auto id = id_member(body, "id");
  if (!id) return bad("id missing or wrong");
  auto s = share_by_id(*id);
  if (!s || s->org != c.org) return fail(404, "Freigabe unbekannt");
  orgdb::Tx tx(db_);
  if (!tx.ok()) return store_failed();
  // The count includes the share itself, so 1 means that nobody had passed it on.
  int64_t n = revoke_tree(*id);
  audit(c.org, &c, "share.revoke", std::to_string(*id), std::to_string(n));
  if (!tx.commit()) return store_failed();
  return ok({{"revoked", n}});
}

// Puts the original shares of one creator on another admin of the organisation, which makes
// orphaned ones count again unless they have expired.
ApiResponse OrgApi::share_transfer(const Caller& c, const json& body) {
  auto from = id_member(body, "from_user_id");
  auto email = text_member(body, "to_email", 120);
  if (!from || !email) return bad("from_user_id or to_email missing");
  Q to(db_, "SELECT a.rowid FROM accounts a JOIN org_members m ON m.handle=a.handle WHERE a.email=? COLLATE NOCASE "
            "AND m.org=? AND m.admin=1");
  if (!to.bind(1, *email).bind(2, c.org).row()) return fail(404, "kein Admin dieser Organisation");
  int64_t to_id = to.num(0);
  // Installer and passed-on shares are left out because effective() doesn't ask for their creator.
  if (!Q(db_, "UPDATE org_shares SET created_by=? WHERE org=? AND created_by=? AND installer=0 AND parent=0")
           .bind(1, to_id)
           .bind(2, c.org)
           .bind(3, *from)
           .run())
    return store_failed();
  // Taken before audit() for the same reason as an insert id: it describes the latest change only.
  // 0 is a normal answer when that user had no such shares.
  int n = sqlite3_changes(db_);
  audit(c.org, &c, "share.transfer", "#" + std::to_string(*from), *email);
  return ok({{"moved", n}});
}

}  // namespace relay
