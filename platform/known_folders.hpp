// The folders Windows names by variable, with their Linux places, and the program's
// configuration folders built on them. Resolved anew at every call; a variable counts
// when it is set to valid UTF-8 (even when empty).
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

// VN_CONFIG (not blank), else the machine folder when it holds identity.txt, else the user folder.
std::filesystem::path config_dir();
// machine_data() + "Ondara". Always set; optional only for the callers written when it could be missing.
std::optional<std::filesystem::path> machine_config_dir();
// APPDATA + "Ondara", else the roaming folder + "vantora", else ".vantora".
std::filesystem::path user_config_dir();
// Files bound to the machine folder when there is one, else to the configuration folder.
std::filesystem::path machine_or_config_dir();
// The project's own machine-wide folder (registry stand-in, service table): machine_data() + "ondara".
std::filesystem::path machine_program_data();

}  // namespace known_folders
