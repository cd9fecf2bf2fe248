/*
 * Chooses the configuration folder. config_dir takes a non-blank VN_CONFIG first, then the machine
 * folder if it holds identity.txt, then the user folder, which goes from APPDATA to HOME to a path
 * relative to the working directory. Nothing is cached, so a later call can give another answer.
 */
#include "app/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_settings {
namespace {

// A variable counts only when it is set to valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<fs::path> machine_config_dir() { return known_folders::machine_data() / "Ondara"; }

fs::path user_config_dir() {
  if (auto appdata = unicode_env("APPDATA")) return fs::path(*appdata) / "Ondara";
  if (auto home = unicode_env("HOME")) return fs::path(*home) / ".config" / "vantora";
  return fs::path(".vantora");
}

fs::path config_dir() {
  if (auto vn = unicode_env("VN_CONFIG"); vn && !base::trim(*vn).empty()) return fs::path(*vn);
  if (auto machine = machine_config_dir()) {
    // Links are not followed, so a link counts even without its target. Any error, a missing entry
    // included, leads to the user folder.
    std::error_code ec;
    (void)fs::symlink_status(*machine / "identity.txt", ec);
    if (!ec) return *machine;
  }
  return user_config_dir();
}

// Unlike config_dir, this asks neither VN_CONFIG nor identity.txt before taking the machine
// folder.
fs::path machine_or_config_dir() {
  if (auto machine = machine_config_dir()) return *machine;
  return config_dir();
}

}  // namespace app_settings
