// Files that hold secrets: mode 0600, written through a temporary file; the
// machine folder is kept to its owner (0700) whenever it is created here.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace crypto {

// Creates the folder with its parents; restricts it to 0700 when it is the machine folder.
Status create_config_folder(const std::filesystem::path& dir);
// Creates the parent folder (failure ignored, as above), then writes `content` with mode 0600.
Status write_secret_file(const std::filesystem::path& path, std::string_view content);

}  // namespace crypto
