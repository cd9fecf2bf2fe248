/*
 * Picks each folder by trying environment variables in a fixed order and ending in a Linux path
 * or, for the per-user data folders, in none. Every variable is read through unicode_env, so one
 * that isn't valid UTF-8 counts as unset. The configuration folders are built on these lookups,
 * and config_dir alone also looks at the disk.
 */
#include "platform/known_folders.hpp"

#include <string>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace known_folders {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// XDG base directories count only as absolute paths.
std::optional<fs::path> xdg_or_home(const char* xdg, const char* below_home) {
  // A relative value such as "conf" is passed over as if unset, and HOME decides.
  if (auto v = unicode_env(xdg); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  if (auto home = unicode_env("HOME")) return fs::path(*home) / below_home;
  return std::nullopt;
}

}  // namespace

fs::path machine_data() {
  if (auto v = unicode_env("ProgramData")) return fs::path(*v);
  return fs::path("/var/lib");
}

fs::path programs() {
  if (auto v = unicode_env("ProgramW6432")) return fs::path(*v);
  if (auto v = unicode_env("ProgramFiles")) return fs::path(*v);
  return fs::path("/opt");
}

std::optional<fs::path> roaming_data() {
  if (auto v = unicode_env("APPDATA")) return fs::path(*v);
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> local_data() {
  if (auto v = unicode_env("LOCALAPPDATA")) return fs::path(*v);
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

fs::path temp() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"})
    if (auto v = unicode_env(name); v && !v->empty()) return fs::path(*v);
  return fs::path("/tmp");
}

std::optional<fs::path> machine_config_dir() { return machine_data() / "Ondara"; }

fs::path user_config_dir() {
  if (auto appdata = unicode_env("APPDATA")) return fs::path(*appdata) / "Ondara";
  // Reached only without APPDATA, so the base is the XDG or HOME one: HOME=/home/u gives
  // /home/u/.config/vantora.
  if (auto roaming = roaming_data()) return *roaming / "vantora";
  return fs::path(".vantora");
}

fs::path config_dir() {
  // Trimming only tests for blankness; the path keeps the value as it was set.
  if (auto vn = unicode_env("VN_CONFIG"); vn && !base::trim(*vn).empty()) return fs::path(*vn);
  if (auto machine = machine_config_dir()) {
    // Looks at the entry itself, so a link named identity.txt counts even when its target is gone.
    std::error_code ec;
    (void)fs::symlink_status(*machine / "identity.txt", ec);
    if (!ec) return *machine;
  }
  return user_config_dir();
}

fs::path machine_or_config_dir() {
  if (auto machine = machine_config_dir()) return *machine;
  return config_dir();
}

fs::path machine_program_data() { return machine_data() / "ondara"; }

}  // namespace known_folders
