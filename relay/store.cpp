/*
 * Keeps host IDs and API tokens in one SQLite file, next to the hashing and random-hex helpers.
 * Store::open creates both tables before it hands out a Store, so the other methods can count on
 * them. Each method prepares its own statement, binds, steps and lets Stmt finalize it, so no
 * statement outlives its call. Tokens pass through sha256_hex on writing and on lookup, while
 * identity hashes are stored as given.
 */
#include "relay/store.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "base/bytes.hpp"

namespace relay {
namespace {

// Finalizes on every return path. sqlite3_finalize ignores null, so a statement that was never
// prepared is fine too.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Reads the connection's latest error, so call it before anything else uses or closes `db`.
Error db_error(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

uint64_t random_u64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

std::string sha256_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return base::hex_encode(base::ByteView(md, len));
}

std::string random_hex(std::size_t bytes) {
  base::Bytes b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return base::hex_encode(b);
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails; its message is copied first,
    // then the handle is closed.
    Error e = db_error(db, "relay store " + file.string());
    sqlite3_close(db);
    return std::unexpected(e);
  }
  // From here the Store owns `db`, so the schema failure below closes it through the destructor.
  std::unique_ptr<Store> st(new Store(db));
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS hosts(identity_hash TEXT PRIMARY KEY, id TEXT UNIQUE NOT NULL, created INTEGER);"
      "CREATE TABLE IF NOT EXISTS tokens(token_hash TEXT PRIMARY KEY, user TEXT NOT NULL);";
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    return base::fail("relay store schema: " + why);
  }
  return st;
}

Store::~Store() { sqlite3_close(db_); }

Result<std::string> Store::id_for_identity(std::string_view identity_hash) {
  {
    // The inner block finalizes this lookup before the inserts start.
    Stmt q;
    sqlite3_prepare_v2(db_, "SELECT id FROM hosts WHERE identity_hash=?", -1, &q.s, nullptr);
    sqlite3_bind_text(q.s, 1, identity_hash.data(), static_cast<int>(identity_hash.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q.s) == SQLITE_ROW) return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0)));
  }
  // Draws run from 100000000 to 999999999 for 32 attempts, then from 1000000000 to 9999999999, so
  // no ID has a leading zero.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // 9 digits while the space is roomy, then 10.
    uint64_t id = attempt < 32 ? 100'000'000 + random_u64() % 900'000'000 : 1'000'000'000 + random_u64() % 9'000'000'000;
    std::string text = std::to_string(id);
    Stmt ins;
    sqlite3_prepare_v2(db_, "INSERT INTO hosts(identity_hash,id,created) VALUES(?,?,strftime('%s','now'))", -1, &ins.s,
                       nullptr);
    sqlite3_bind_text(ins.s, 1, identity_hash.data(), static_cast<int>(identity_hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins.s, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(ins.s);
    if (rc == SQLITE_DONE) return text;
    // A constraint failure counts as a number already taken, which the UNIQUE id column reports,
    // and leads to a new draw. Other errors end the loop, since another number would not cure
    // them.
    if (rc != SQLITE_CONSTRAINT) return std::unexpected(db_error(db_, "relay store insert"));
  }
  return base::fail("relay store: no free ID found");
}

std::optional<std::string> Store::user_for_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string h = sha256_hex(token);
  Stmt q;
  sqlite3_prepare_v2(db_, "SELECT user FROM tokens WHERE token_hash=?", -1, &q.s, nullptr);
  sqlite3_bind_text(q.s, 1, h.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(q.s) == SQLITE_ROW) return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0)));
  return std::nullopt;
}

// The hash is the primary key, so adding a known token again moves it to the new user.
Status Store::add_token(std::string_view token, std::string_view user) {
  std::string h = sha256_hex(token);
  Stmt q;
  sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO tokens(token_hash,user) VALUES(?,?)", -1, &q.s, nullptr);
  sqlite3_bind_text(q.s, 1, h.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q.s, 2, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(db_error(db_, "relay store token"));
  return base::ok();
}

}  // namespace relay
