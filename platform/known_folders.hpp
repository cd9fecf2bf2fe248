// The folders Windows names by variable, with their Linux places. Resolved anew at
// every call; a variable counts when it is set to valid UTF-8 (even when empty).
//   machine data  ProgramData, else /var/lib
//   programs      ProgramW6432, else ProgramFiles, else /opt
//   roaming data  APPDATA, else XDG_CONFIG_HOME (absolute), else HOME/.config
//   local data    LOCALAPPDATA, else XDG_DATA_HOME (absolute), else HOME/.local/share
//   temp          TEMP, else TMP, else TMPDIR (each when not empty), else /tmp
// Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace known_folders {

std::filesystem::path machine_data();
std::filesystem::path programs();
// None without the variable, the XDG one and HOME.
std::optional<std::filesystem::path> roaming_data();
std::optional<std::filesystem::path> local_data();
std::filesystem::path temp();

}  // namespace known_folders
