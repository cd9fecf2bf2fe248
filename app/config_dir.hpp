// The configuration folder and the two folders some files are bound to, under the
// names the program uses; they live in platform/known_folders.
#pragma once

#include "platform/known_folders.hpp"

namespace app_settings {

namespace fs = std::filesystem;

using known_folders::config_dir;
using known_folders::machine_config_dir;
using known_folders::machine_or_config_dir;
using known_folders::user_config_dir;

}  // namespace app_settings
