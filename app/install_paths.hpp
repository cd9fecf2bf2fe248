// Where the installed program and its shortcuts live, as pure path computations
// from the environment, and the shortcut files themselves (.desktop entries).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace main {

namespace fs = std::filesystem;

// ProgramW6432, else ProgramFiles, else /opt.
fs::path program_files_dir();
fs::path install_dir();
fs::path installed_exe_path();
bool is_installed();

// The all-users application menu.
fs::path start_menu_dir();
fs::path start_menu_shortcut_path();
// PUBLIC/Desktop, else HOME/Desktop.
fs::path public_desktop_dir();
fs::path desktop_shortcut_path();
// Shortcuts under the old short name: menu first, then desktop.
std::vector<fs::path> old_shortcut_paths();

// Whether the running program is the installed copy.
bool runs_installed_copy();
// The file system is case-sensitive here: paths are equal when their texts are.
bool same_path(const fs::path& a, const fs::path& b);

struct DesktopEntry {
  std::string name;
  std::string comment;
  fs::path exec;
  std::vector<std::string> args;
  fs::path icon;
};

// The .desktop text; an error for texts that cannot be carried safely (not
// UTF-8, control characters in the command line).
Result<std::string> desktop_entry_text(const DesktopEntry& entry);
// One argument of an Exec= line, quoted as the desktop entry format wants it.
std::string desktop_exec_quote(std::string_view arg);
// Writes the entry through a temporary file; executable so desktops trust it.
Status write_shortcut(const fs::path& path, const DesktopEntry& entry);

}  // namespace main
