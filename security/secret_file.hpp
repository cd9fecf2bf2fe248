// Files that hold secrets, written through a temporary file: mode 0600, or in the
// machine folder root's and readable by the program's own processes only (see
// platform/machine_rights). A write never changes the mode of an existing folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/machine_rights.hpp"

namespace crypto {

// Creates the folder with its parents (the machine folder 0755). An existing folder is left as it is.
Status create_config_folder(const std::filesystem::path& dir);
// Creates the parent folder (failure ignored, as above), then writes `content`.
Status write_secret_file(const std::filesystem::path& path, std::string_view content,
                         machine_rights::Reader who = machine_rights::Reader::Program);

}  // namespace crypto
