// The configuration folder and the two folders some files are bound to.
// Resolved anew at every call from the environment; never creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace app_settings {

namespace fs = std::filesystem;

// VN_CONFIG (not blank), else the machine folder when it holds identity.txt, else the user folder.
fs::path config_dir();
// The machine data folder (ProgramData, else /var/lib; see known_folders) + "Ondara".
// Always set; optional only for the callers written when it could be missing.
std::optional<fs::path> machine_config_dir();
// APPDATA + "Ondara", else HOME/.config/vantora, else ".vantora".
fs::path user_config_dir();

// Files bound to the machine folder when there is one, else to the configuration folder.
fs::path machine_or_config_dir();

}  // namespace app_settings
