/*
 * Reads and writes the tunnel tables over one SQLite connection that the store owns. open() sets
 * up the connection and the tables before anyone gets a store; after that each method prepares its
 * own statement, binds, steps and lets a guard finalize it on every return path. Lookups keep "no
 * such row" apart from "query failed": the first is an empty optional or false inside a successful
 * result, the second an error. No method opens a transaction, so calls made one after another
 * commit separately.
 */
#include "relay/tunnel_store.hpp"

#include <sqlite3.h>

namespace relay {
namespace {

// Finalizes on scope exit; a null statement, as a failed prepare leaves it, is a harmless no-op.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Takes the connection's latest error, so it has to run before another call on the same handle
// replaces the message.
Error db_error(sqlite3* db, std::string_view what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. Parameters
// count from 1, while the columns read below count from 0.
void bind(sqlite3_stmt* s, int i, std::string_view v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
void bind(sqlite3_stmt* s, int i, int64_t v) { sqlite3_bind_int64(s, i, v); }

// SQL NULL becomes an empty string. The length is asked for after the text, since fetching the
// text may convert the value, and it keeps embedded zero bytes.
std::string col_text(sqlite3_stmt* s, int i) {
  auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s, i))) : std::string();
}

}  // namespace

Result<std::unique_ptr<TunnelStore>> TunnelStore::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // FULLMUTEX makes SQLite serialise calls on this connection; it does not join several calls into
  // one atomic step.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // The message lives in the handle, so it is copied out before the close.
    Error e = db_error(db, "tunnel store " + file.string());
    sqlite3_close(db);
    return std::unexpected(e);
  }
  // From here the store owns the handle, and a failure below closes it through the destructor.
  std::unique_ptr<TunnelStore> st(new TunnelStore(db));
  // The operator's commands write the same file while the server runs.
  sqlite3_busy_timeout(db, 5000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // Existing tables are left as they are: a column added to this text would not appear in a
  // database made earlier.
  if (auto s = st->exec(
          "CREATE TABLE IF NOT EXISTS tunnel_devices(vnid TEXT PRIMARY KEY, org INTEGER NOT NULL, key_pin TEXT NOT NULL,"
          " cert_pem TEXT NOT NULL, tunnel_enabled INTEGER NOT NULL, gate TEXT NOT NULL, probe_end INTEGER NOT NULL,"
          " registered INTEGER NOT NULL, ticket_hash TEXT NOT NULL, last_ts INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS tunnel_allow(vnid TEXT PRIMARY KEY, iat INTEGER NOT NULL, document TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS ticket_nonces(nonce TEXT PRIMARY KEY, exp INTEGER NOT NULL);");
      !s)
    return std::unexpected(s.error());
  return st;
}

// The statements are local to the methods and finalized by now, which sqlite3_close needs in order
// to succeed.
TunnelStore::~TunnelStore() { sqlite3_close(db_); }

Status TunnelStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then freed; it can be null.
    std::string why = err ? err : "?";
    sqlite3_free(err);
    return base::fail("tunnel store: " + why);
  }
  return base::ok();
}

Result<std::optional<TunnelDevice>> TunnelStore::device(std::string_view vnid) { return device_where("vnid", vnid); }

Result<std::vector<SwitchedOn>> TunnelStore::enabled_devices() {
  Stmt q;
  // SQL works out `key_pin != ''` as 1 or 0, so the pins themselves are not fetched.
  if (sqlite3_prepare_v2(db_, "SELECT vnid, key_pin != '' FROM tunnel_devices WHERE tunnel_enabled != 0", -1, &q.s,
                         nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel devices"));
  std::vector<SwitchedOn> out;
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) out.push_back({col_text(q.s, 0), sqlite3_column_int(q.s, 1) != 0});
  // The loop ends on an error as well as on the last row; without this test a list cut short would
  // pass for a complete one, and TunnelSwitchWatch would take the absent devices as switched off.
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db_, "tunnel devices"));
  return out;
}

std::pair<int64_t, int64_t> TunnelStore::change_mark() {
  int64_t version = -1;
  Stmt q;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &q.s, nullptr) == SQLITE_OK && sqlite3_step(q.s) == SQLITE_ROW)
    version = sqlite3_column_int64(q.s, 0);
  // data_version leaves out this connection's own commits.
  return {version, sqlite3_total_changes64(db_)};
}

Result<std::optional<TunnelDevice>> TunnelStore::device_by_pin(std::string_view key_pin) {
  return device_where("key_pin", key_pin);
}

// A column name cannot be bound as a parameter, so it is pasted into the SQL, while the value is
// bound.
Result<std::optional<TunnelDevice>> TunnelStore::device_where(std::string_view column, std::string_view value) {
  Stmt q;
  const std::string sql =
      "SELECT vnid, org, key_pin, cert_pem, tunnel_enabled, gate, probe_end, registered, ticket_hash,"
      " last_ts FROM tunnel_devices WHERE " + std::string(column) + " = ?";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel device"));
  bind(q.s, 1, value);
  int rc = sqlite3_step(q.s);
  // Done without a row means no such device, which is a success holding an empty optional.
  if (rc == SQLITE_DONE) return std::optional<TunnelDevice>();
  if (rc != SQLITE_ROW) return std::unexpected(db_error(db_, "tunnel device"));
  TunnelDevice d;
  // The indexes follow the order of the SELECT list above, so a change to one has to be made in
  // the other.
  d.vnid = col_text(q.s, 0);
  d.org = sqlite3_column_int64(q.s, 1);
  d.key_pin = col_text(q.s, 2);
  d.cert_pem = col_text(q.s, 3);
  d.tunnel_enabled = sqlite3_column_int64(q.s, 4) != 0;
  d.gate = col_text(q.s, 5);
  d.probe_end = sqlite3_column_int64(q.s, 6);
  d.registered = sqlite3_column_int64(q.s, 7);
  d.ticket_hash = col_text(q.s, 8);
  d.last_ts = sqlite3_column_int64(q.s, 9);
  return std::optional<TunnelDevice>(std::move(d));
}

// Replaces the whole row of an existing vnid. To change one field, load the device first and pass
// it back complete, or the other fields are overwritten with the defaults of the struct.
Status TunnelStore::put_device(const TunnelDevice& d) {
  Stmt q;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO tunnel_devices(vnid, org, key_pin, cert_pem, tunnel_enabled, gate,"
                         " probe_end, registered, ticket_hash, last_ts) VALUES(?,?,?,?,?,?,?,?,?,?)",
                         -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel device"));
  bind(q.s, 1, d.vnid);
  bind(q.s, 2, d.org);
  bind(q.s, 3, d.key_pin);
  bind(q.s, 4, d.cert_pem);
  bind(q.s, 5, int64_t(d.tunnel_enabled));
  bind(q.s, 6, d.gate);
  bind(q.s, 7, d.probe_end);
  bind(q.s, 8, d.registered);
  bind(q.s, 9, d.ticket_hash);
  bind(q.s, 10, d.last_ts);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "tunnel device"));
  return base::ok();
}

Result<bool> TunnelStore::remove_device(std::string_view vnid) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "DELETE FROM tunnel_devices WHERE vnid = ?", -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel device"));
  bind(q.s, 1, vnid);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "tunnel device"));
  // The count belongs to the DELETE just run: 1 if the device existed, 0 if not, as vnid is the
  // primary key.
  return sqlite3_changes(db_) > 0;
}

// Stores `ts` without comparing it with the old value, and an unknown vnid updates nothing yet
// still returns ok.
Status TunnelStore::set_last_ts(std::string_view vnid, int64_t ts) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "UPDATE tunnel_devices SET last_ts = ? WHERE vnid = ?", -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel device"));
  bind(q.s, 1, ts);
  bind(q.s, 2, vnid);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "tunnel device"));
  return base::ok();
}

Result<std::optional<SignedAllow>> TunnelStore::allow(std::string_view vnid) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "SELECT iat, document FROM tunnel_allow WHERE vnid = ?", -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel allow-list"));
  bind(q.s, 1, vnid);
  int rc = sqlite3_step(q.s);
  if (rc == SQLITE_DONE) return std::optional<SignedAllow>();
  if (rc != SQLITE_ROW) return std::unexpected(db_error(db_, "tunnel allow-list"));
  return std::optional<SignedAllow>(SignedAllow{sqlite3_column_int64(q.s, 0), col_text(q.s, 1)});
}

// Keeps one document per device: a newer one replaces the older, whatever their iat values.
Status TunnelStore::put_allow(std::string_view vnid, const SignedAllow& a) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO tunnel_allow(vnid, iat, document) VALUES(?,?,?)", -1, &q.s,
                         nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "tunnel allow-list"));
  bind(q.s, 1, vnid);
  bind(q.s, 2, a.iat);
  bind(q.s, 3, a.document);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "tunnel allow-list"));
  return base::ok();
}

// Looks only for the nonce and ignores its exp, so an expired row still counts as seen.
Result<bool> TunnelStore::nonce_seen(std::string_view nonce) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM ticket_nonces WHERE nonce = ?", -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_, "ticket nonces"));
  bind(q.s, 1, nonce);
  int rc = sqlite3_step(q.s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(db_error(db_, "ticket nonces"));
  return rc == SQLITE_ROW;
}

// A repeated nonce keeps its first exp and returns ok, so this call does not reveal a repeat;
// nonce_seen() does.
Status TunnelStore::record_nonce(std::string_view nonce, int64_t exp) {
  Stmt q;
  if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO ticket_nonces(nonce, exp) VALUES(?,?)", -1, &q.s, nullptr) !=
      SQLITE_OK)
    return std::unexpected(db_error(db_, "ticket nonces"));
  bind(q.s, 1, nonce);
  bind(q.s, 2, exp);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "ticket nonces"));
  return base::ok();
}

}  // namespace relay
