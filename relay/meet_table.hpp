// od-relay's meetings: the SQLite table `meetings` (id, title, appointment text,
// owner, password hash, created, ended). Passwords are kept only as Argon2id hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;

namespace relay {

struct MeetingRow {
  std::string id, title, termin_text, owner, pass_hash;
  int64_t created = 0;
  std::optional<int64_t> ended;
};

struct CreatedMeeting {
  MeetingRow row;
  std::string password;  // plain, handed out once
};

// Meeting IDs are 12 characters of a lower-case alphabet without look-alikes.
bool is_meeting_id(std::string_view id);
std::string hash_meeting_password(std::string_view password);
// Constant-time check against the stored hash.
bool check_meeting_password(std::string_view hash, std::string_view password);

class MeetingTable {
 public:
  static Result<std::unique_ptr<MeetingTable>> open(const std::filesystem::path& file);
  ~MeetingTable();
  MeetingTable(const MeetingTable&) = delete;
  MeetingTable& operator=(const MeetingTable&) = delete;

  Result<CreatedMeeting> create(std::string_view owner, std::string_view title, std::string_view termin_text);
  std::optional<MeetingRow> find(std::string_view id);
  Status end(std::string_view id);
  Status reopen(std::string_view id);
  int64_t count_for_owner(std::string_view owner);

 private:
  explicit MeetingTable(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace relay
