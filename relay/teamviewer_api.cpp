/*
 * Merges the caller's list into the rows stored for its user and answers with the whole result.
 * The request passes the token, method, size, parse and per-entry checks before the database is
 * opened. One transaction then compares and writes entry after entry, and after the commit the
 * rows are read back in order of first arrival.
 */
#include "relay/teamviewer_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "contacts/partners/teamviewer_list.hpp"
#include "relay/account_api.hpp"
#include "relay/org_api_reply.hpp"
#include "relay/org_db.hpp"

namespace relay {

using orgdb::Q;
using orgreply::bad;
using orgreply::fail;

namespace {

constexpr std::string_view kPath = "/vn/account/teamviewer";

ApiResponse failed() { return fail(500, "teamviewer store failed"); }

// Why an entry cannot be stored; none when it can.
std::optional<std::string> refusal(const teamviewer::Entry& e, const TeamViewerLimits& lim) {
  if (!teamviewer::parse_id(e.id)) return "id is not a TeamViewer ID: " + e.id;
  if (orgdb::chars(e.name) > lim.max_name) return "name too long";
  if (orgdb::chars(e.group) > lim.max_group) return "group too long";
  if (orgdb::chars(e.note) > lim.max_note) return "note too long";
  // SQLite integers are signed 64-bit, so INT64_MAX is the largest `at` the column can hold.
  // `seen` gets the same limit although it is kept only inside the doc text.
  if (e.at > uint64_t(INT64_MAX) || e.seen > uint64_t(INT64_MAX)) return "time out of range";
  return std::nullopt;
}

// Stored as a list of one, in the list's own compact form.
std::string entry_doc(const teamviewer::Entry& e) { return teamviewer::list_text(teamviewer::TeamViewerList{{e}}, -1); }

}  // namespace

// Compares the whole text, so a query string or a trailing slash does not match.
bool is_teamviewer_api_path(std::string_view path) { return path == kPath; }

ApiResponse handle_teamviewer_api(const ApiRequest& req, const TokenLookup& users, const std::filesystem::path& db_file,
                                  const TeamViewerLimits& limits) {
  auto token = bearer_token(req.authorization);
  std::optional<std::string> handle = token ? users(*token) : std::nullopt;
  if (!handle) return fail(401, "nicht angemeldet");
  if (req.method != "POST") return fail(405, "method not allowed");
  if (req.body.size() > limits.max_body) return bad("body too large");
  auto list = teamviewer::parse_list(req.body);
  if (!list) return bad(list.error().text());
  if (list->entries.size() > limits.max_entries) return bad("too many entries");
  // The full list is checked before any write, so one bad entry turns down the whole request.
  for (const auto& e : list->entries)
    if (auto why = refusal(e, limits)) return bad(*why);

  auto db = orgdb::open_db(db_file, "teamviewer store");
  if (!db) return failed();
  // Declared before the transaction and the statements, so it is destroyed after them and the
  // connection closes last.
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{*db};
  // UNIQUE(handle,id) allows one row per ID and user. An update leaves `seq` alone, so a changed
  // entry keeps its place in the list.
  if (!orgdb::run_schema(*db,
                         "CREATE TABLE IF NOT EXISTS teamviewer_entries(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " handle TEXT NOT NULL, id TEXT NOT NULL, doc TEXT NOT NULL, at INTEGER NOT NULL,"
                         " UNIQUE(handle,id));",
                         "teamviewer store"))
    return failed();

  orgdb::Tx tx(*db);
  if (!tx.ok()) return fail(500, "teamviewer store busy");
  for (const auto& e : list->entries) {
    Q old(*db, "SELECT at FROM teamviewer_entries WHERE handle=? AND id=?");
    if (old.bind(1, *handle).bind(2, e.id).row()) {
      // A tie keeps the stored entry: with 100 stored, 100 is skipped and 101 replaces it. An ID
      // sent twice in one request follows the same rule, as the second copy meets the row of the
      // first.
      if (uint64_t(old.num(0)) >= e.at) continue;
      if (!Q(*db, "UPDATE teamviewer_entries SET doc=?, at=? WHERE handle=? AND id=?")
               .bind(1, entry_doc(e))
               .bind(2, int64_t(e.at))
               .bind(3, *handle)
               .bind(4, e.id)
               .run())
        return failed();
      continue;
    }
    // Counts inside the transaction, so rows added by this request are included: with a limit of
    // 5000, a count of 4999 admits one more. Updates never get here, so a full account can still
    // change its entries.
    Q count(*db, "SELECT COUNT(*) FROM teamviewer_entries WHERE handle=?");
    if (count.bind(1, *handle).row() && uint64_t(count.num(0)) >= limits.max_entries) return bad("too many entries");
    if (!Q(*db, "INSERT INTO teamviewer_entries(handle,id,doc,at) VALUES(?,?,?,?)")
             .bind(1, *handle)
             .bind(2, e.id)
             .bind(3, entry_doc(e))
             .bind(4, int64_t(e.at))
             .run())
      return failed();
  }
  if (!tx.commit()) return failed();

  teamviewer::TeamViewerList stored;
  Q all(*db, "SELECT doc FROM teamviewer_entries WHERE handle=? ORDER BY seq");
  all.bind(1, *handle);
  while (all.row()) {
    // Each doc is a list of one, so the normal parser reads it and its entries are appended.
    auto one = teamviewer::parse_list(all.text(0));
    if (!one) return failed();
    stored.entries.insert(stored.entries.end(), one->entries.begin(), one->entries.end());
  }
  return {200, teamviewer::list_text(stored, -1)};
}

}  // namespace relay
