/*
 * Stores meetings in one SQLite table and makes their random IDs, passwords and password hashes.
 * Opening prepares the connection and schema and hands the handle to the table object, whose
 * destructor closes it. Creating takes a password with its finished hash, or makes both first, and
 * then inserts a row under a fresh random ID. A meeting is live while its ended column is NULL:
 * ending writes a time there, reopening clears it, and the aged removal deletes rows whose time
 * lies too far back.
 */
#include "relay/meet_table.hpp"

#include <argon2.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>

namespace relay {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";  // 32 letters
// At 5 bits a character, 12 characters give an ID 60 random bits, and the 10 of a password give
// 50.
constexpr std::size_t kIdLength = 12;
constexpr std::size_t kPasswordLength = 10;
// Argon2id: 2 passes over 19 MiB, one lane.
constexpr uint32_t kTime = 2, kMemoryKiB = 19 * 1024, kLanes = 1, kSaltLen = 16, kHashLen = 32;

// Finalizes its statement on every way out of a scope, since sqlite3_close refuses to close a
// connection that still has statements. A null pointer, as left by a failed prepare, is a no-op.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Reads the connection's latest message, so it has to run before any other call on that
// connection, sqlite3_close included.
Error db_error(sqlite3* db, std::string_view what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

// Takes n up to 64, the size of the buffer. Each character stands for 8 of the 256 byte values, so
// all are equally likely: byte 37 gives 37 % 32 = 5, the letter f.
std::string random_text(std::size_t n) {
  std::string out;
  unsigned char b[64];
  RAND_bytes(b, static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[b[i] % kAlphabet.size()];  // 256 is a multiple of 32
  return out;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. Parameters
// count from 1, while the columns read below count from 0.
void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// NULL becomes an empty string. The pointer is fetched before the length, because fetching it may
// convert the value and so change its byte count.
std::string column_text(sqlite3_stmt* s, int i) {
  auto p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

// Checks the form alone; whether such a meeting exists is for find to say.
bool is_meeting_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id)
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string hash_meeting_password(std::string_view password) {
  unsigned char salt[kSaltLen];
  RAND_bytes(salt, sizeof salt);
  std::size_t len = argon2_encodedlen(kTime, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::string enc(len, '\0');
  int rc = argon2id_hash_encoded(kTime, kMemoryKiB, kLanes, password.data(), password.size(), salt, sizeof salt,
                                 kHashLen, enc.data(), enc.size());
  // An empty string stands for failure; create refuses to store it.
  if (rc != ARGON2_OK) return {};
  // The computed length counts the closing zero and may exceed the text written, so the string is
  // cut at the first zero before it is stored.
  enc.resize(std::strlen(enc.c_str()));
  return enc;
}

bool check_meeting_password(std::string_view hash, std::string_view password) {
  if (hash.empty()) return false;
  // The C call needs a terminated string, which a view does not promise. Salt and costs are read
  // from the encoded hash itself, so hashes stay checkable after the constants above change.
  std::string h(hash);
  return argon2id_verify(h.c_str(), password.data(), password.size()) == ARGON2_OK;
}

Result<std::unique_ptr<MeetingTable>> MeetingTable::open(const std::filesystem::path& file,
                                                         std::shared_ptr<base::Clock> clock) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails: the message is read from it
    // first, then it is closed.
    Error e = db_error(db, "meetings table " + file.string());
    sqlite3_close(db);
    return std::unexpected(e);
  }
  // From here the table object owns the handle, so the early return on a schema error closes it
  // too.
  std::unique_ptr<MeetingTable> t(new MeetingTable(db, std::move(clock)));
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  const char* schema =
      "CREATE TABLE IF NOT EXISTS meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, termin_text TEXT NOT NULL, "
      "owner TEXT NOT NULL, pass_hash TEXT NOT NULL, created INTEGER NOT NULL, ended INTEGER);"
      "CREATE INDEX IF NOT EXISTS meetings_owner ON meetings(owner);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db_error(db, "schema"));
  return t;
}

MeetingTable::~MeetingTable() { sqlite3_close(db_); }

int64_t MeetingTable::now_s() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
}

MeetingSecret new_meeting_secret() {
  MeetingSecret s{random_text(kPasswordLength), {}};
  s.hash = hash_meeting_password(s.password);
  return s;
}

Result<CreatedMeeting> MeetingTable::create(std::string_view owner, std::string_view title,
                                            std::string_view termin_text) {
  return create(owner, title, termin_text, new_meeting_secret());
}

Result<CreatedMeeting> MeetingTable::create(std::string_view owner, std::string_view title,
                                            std::string_view termin_text, MeetingSecret secret) {
  CreatedMeeting c;
  c.password = std::move(secret.password);
  c.row.pass_hash = std::move(secret.hash);
  if (c.row.pass_hash.empty()) return base::fail("password hash failed");
  c.row.title = std::string(title);
  c.row.termin_text = std::string(termin_text);
  c.row.owner = std::string(owner);
  c.row.created = now_s();
  // A clash with an existing ID shows up as a constraint error on the primary key, and the next
  // round draws a new one. Five clashes in a row give up; any other error ends the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    c.row.id = random_text(kIdLength);
    Stmt st;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO meetings (id, title, termin_text, owner, pass_hash, created, ended) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)",
                           -1, &st.s, nullptr) != SQLITE_OK)
      return std::unexpected(db_error(db_, "insert"));
    bind_text(st.s, 1, c.row.id);
    bind_text(st.s, 2, c.row.title);
    bind_text(st.s, 3, c.row.termin_text);
    bind_text(st.s, 4, c.row.owner);
    bind_text(st.s, 5, c.row.pass_hash);
    sqlite3_bind_int64(st.s, 6, c.row.created);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return c;
    if (rc != SQLITE_CONSTRAINT) return std::unexpected(db_error(db_, "insert"));
  }
  return base::fail("no free meeting id");
}

// Ended meetings are returned as well, so callers look at the ended field. None means no such row
// or a failed query.
std::optional<MeetingRow> MeetingTable::find(std::string_view id) {
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, title, termin_text, owner, pass_hash, created, ended FROM meetings WHERE id = ?1",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return std::nullopt;
  bind_text(st.s, 1, id);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  MeetingRow r;
  r.id = column_text(st.s, 0);
  r.title = column_text(st.s, 1);
  r.termin_text = column_text(st.s, 2);
  r.owner = column_text(st.s, 3);
  r.pass_hash = column_text(st.s, 4);
  r.created = sqlite3_column_int64(st.s, 5);
  // Read as an integer, NULL would be 0 and a live meeting would look ended in 1970.
  if (sqlite3_column_type(st.s, 6) != SQLITE_NULL) r.ended = sqlite3_column_int64(st.s, 6);
  return r;
}

namespace {
// An UPDATE that matches no row also finishes with SQLITE_DONE, so an unknown ID still yields ok.
// Ending a meeting again overwrites its time and so restarts the keep time.
Status set_ended(sqlite3* db, std::string_view id, std::optional<int64_t> when) {
  Stmt st;
  if (sqlite3_prepare_v2(db, "UPDATE meetings SET ended = ?2 WHERE id = ?1", -1, &st.s, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db, "update"));
  bind_text(st.s, 1, id);
  if (when) sqlite3_bind_int64(st.s, 2, *when);
  else sqlite3_bind_null(st.s, 2);
  if (sqlite3_step(st.s) != SQLITE_DONE) return std::unexpected(db_error(db, "update"));
  return base::ok();
}
}  // namespace

Status MeetingTable::end(std::string_view id) { return set_ended(db_, id, now_s()); }
Status MeetingTable::reopen(std::string_view id) { return set_ended(db_, id, std::nullopt); }

int64_t MeetingTable::live_count_for_owner(std::string_view owner) {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM meetings WHERE owner = ?1 AND ended IS NULL", -1, &st.s,
                         nullptr) != SQLITE_OK)
    return 0;
  bind_text(st.s, 1, owner);
  if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(st.s, 0);
}

void MeetingTable::remove_aged() {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "DELETE FROM meetings WHERE ended IS NOT NULL AND ended < ?1", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return;
  // The keep time is 2,592,000 seconds: a meeting that ended at 1,000,000 goes once the clock
  // passes 3,592,000. Reopened meetings have no end time and stay.
  sqlite3_bind_int64(st.s, 1, now_s() - kEndedMeetingKeepSeconds);
  sqlite3_step(st.s);
}

}  // namespace relay
