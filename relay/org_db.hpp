// SQLite helpers of the account and organisation calls: one statement with
// bound values, and a write transaction that rolls back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay::orgdb {

class Q {
 public:
  Q(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Q() { sqlite3_finalize(s_); }
  Q(const Q&) = delete;
  Q& operator=(const Q&) = delete;
  Q& bind(int i, std::string_view v) {
    // An empty view may carry no pointer, which SQLite would store as NULL.
    sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Q& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  bool row() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
  bool run() { return s_ && sqlite3_step(s_) == SQLITE_DONE; }
  std::string text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  int64_t num(int c) const { return sqlite3_column_int64(s_, c); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

inline bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db), open_(exec(db, "BEGIN IMMEDIATE")) {}
  ~Tx() {
    if (open_) exec(db_, "ROLLBACK");
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  bool ok() const { return open_; }
  bool commit() {
    open_ = false;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  bool open_;
};

// Opens (or makes) the database file; `what` names the store in the error.
inline Result<sqlite3*> open_db(const std::filesystem::path& file, std::string_view what) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::fail(std::string(what) + " " + file.string() + ": " + why);
  }
  // The operator's commands write the same file while the server runs.
  sqlite3_busy_timeout(db, 5000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  return db;
}

inline Status run_schema(sqlite3* db, const char* schema, std::string_view what) {
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    return base::fail(std::string(what) + " schema: " + why);
  }
  return base::ok();
}

// Characters (code points) of a valid UTF-8 text.
inline std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace relay::orgdb
