// The device password: the host password of this PC, kept sealed in password.txt
// (mode 0600) in the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace crypto {

std::filesystem::path password_file_path();
// Seals the text and writes it (0600), creating the folder first (failure ignored).
Status write_password_file(const std::filesystem::path& path, std::string_view text);

// Nothing when the file is missing, blank or cannot be opened on this PC. A legacy
// plain password is rewritten sealed.
std::optional<std::string> load_device_password();
// Trimmed; an empty text deletes the file (a missing file counts as done).
Status store_device_password(std::string_view text);
// Loads, or makes and stores a random password; nothing when none could be stored.
std::optional<std::string> ensure_device_password();

}  // namespace crypto

namespace app_account {

inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
// 8 characters of the alphabet, 5 random bits each.
std::string random_password();

}  // namespace app_account
