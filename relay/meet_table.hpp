// od-relay's meetings: the SQLite table `meetings` (id, title, appointment text,
// owner, password hash, created, ended). Passwords are kept only as Argon2id hashes.
// Ended meetings stay answerable (410, reopen) for a while and are then removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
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

// A new meeting's password and its hash: one Argon2id run, so made beside the loop.
struct MeetingSecret {
  std::string password, hash;  // hash empty: hashing failed
};
MeetingSecret new_meeting_secret();

// Meeting IDs are 12 characters of a lower-case alphabet without look-alikes.
bool is_meeting_id(std::string_view id);
std::string hash_meeting_password(std::string_view password);
// Constant-time check against the stored hash.
bool check_meeting_password(std::string_view hash, std::string_view password);

// How long an ended meeting is kept before it is removed.
inline constexpr int64_t kEndedMeetingKeepSeconds = 30 * 24 * 3600;

class MeetingTable {
 public:
  static Result<std::unique_ptr<MeetingTable>> open(const std::filesystem::path& file,
                                                    std::shared_ptr<base::Clock> clock = base::system_clock());
  ~MeetingTable();
  MeetingTable(const MeetingTable&) = delete;
  MeetingTable& operator=(const MeetingTable&) = delete;

  Result<CreatedMeeting> create(std::string_view owner, std::string_view title, std::string_view termin_text);
  Result<CreatedMeeting> create(std::string_view owner, std::string_view title, std::string_view termin_text,
                                MeetingSecret secret);
  std::optional<MeetingRow> find(std::string_view id);
  Status end(std::string_view id);
  Status reopen(std::string_view id);
  // Live (not ended) meetings of one owner.
  int64_t live_count_for_owner(std::string_view owner);
  // Removes meetings that ended longer ago than the keep time.
  void remove_aged();

 private:
  MeetingTable(sqlite3* db, std::shared_ptr<base::Clock> clock) : db_(db), clock_(std::move(clock)) {}
  int64_t now_s() const;
  sqlite3* db_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace relay
