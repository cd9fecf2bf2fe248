// The file through which the main window hands a new device password to an
// elevated run of the program (--new-password FILE).
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"

namespace main {

inline constexpr uint64_t kHandoffCap = 64 * 1024;

// The user who started the elevated run (PKEXEC_UID when set), else ourselves.
uid_t invoking_uid();
// Reads the file's text and removes it. Refused, and left alone: a link, not a
// regular file, a file owned by another user. A file over the cap is removed unread.
Result<std::string> take_password_handoff(const std::filesystem::path& path, uid_t owner);

}  // namespace main
