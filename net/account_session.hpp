// The signed-in account, kept in account.json in the user folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace account {

struct Session {
  std::string user;
  std::string token;
  uint64_t synced = 0;  // seconds since 1970 of the last device sync; 0 = never
};

// The user folder joined with "account.json".
std::filesystem::path session_path();

// The one place the token is sealed for storage and opened again. Plain for
// now; a stored "vndpa1:" token needs the data-protection layer to open.
Result<std::string> seal_token_at_rest(std::string_view token);
Result<std::string> open_token_at_rest(std::string_view stored);

// The file's text: pretty-printed, keys user, token, synced, no final line end.
Result<std::string> session_text(const Session& s);
// None for anything but a valid session text.
std::optional<Session> parse_session(std::string_view text);

// None when the file is missing, unreadable, broken or its token cannot be opened.
std::optional<Session> load_session();
// Creates the user folder and replaces the file atomically, owner-only.
Status save_session(const Session& s);
// Removes account.json; a missing file or an error is ignored.
void delete_session_file();

}  // namespace account
