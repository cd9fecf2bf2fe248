// The host's extra permanent passwords (up to ten, each with a label), kept in
// passwords.json in the configuration folder with every password sealed, and
// the mask the UI shows in place of a secret.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace main {

inline constexpr size_t kMaxExtraPasswords = 10;
inline constexpr size_t kMaxPasswordLabel = 40;

struct PasswordEntry {
  std::string label;
  std::string pw;  // plain while in memory
  bool operator==(const PasswordEntry&) const = default;
};

std::filesystem::path password_list_path();

// Never fails: a missing or damaged file gives fewer or no entries. Plain
// passwords in the file are sealed there at once, unless an entry could not be
// opened (sealed on another PC): then the file is left exactly as it is.
std::vector<PasswordEntry> load_password_list();
// What one read of the file gives: the entries, and the file's new text when
// plain passwords in it are to be sealed (empty when it stays as it is).
struct PasswordFileRead {
  std::vector<PasswordEntry> entries;
  std::string resealed;
};
PasswordFileRead parse_password_list(std::string_view file_text);

// The first ten entries with a password, sealed, written 0600 through a temporary file.
Status save_password_list(const std::vector<PasswordEntry>& entries);

// One bullet (U+2022) per character of the secret, at least one and at most sixteen.
std::string password_mask(std::string_view secret);
// Control characters (below U+0020, U+007F..U+009F) removed, cut after 40 characters.
std::string clean_password_label(std::string_view label);

}  // namespace main
