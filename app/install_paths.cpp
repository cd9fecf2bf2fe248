/*
 * Works out the install folder and the shortcut paths, and turns a DesktopEntry into a .desktop
 * file. The shortcut folders are read from the environment on each call, so a changed variable
 * changes later results. write_shortcut relies on desktop_entry_text, which checks the texts,
 * quotes each command word with desktop_exec_quote and then runs the finished values through
 * escape_value. A text that fails the checks is reported before anything is written.
 */
#include "app/install_paths.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"

namespace main {
namespace {

constexpr const char* kDisplayName = "Brenvik Remote";
constexpr const char* kShortName = "Ondara";
constexpr const char* kShortcutSuffix = ".desktop";

// A variable that is not valid UTF-8 counts as unset, so callers move on to their next choice.
std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Escapes of a desktop entry string value.
std::string escape_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A leading space becomes \s, since readers of the format ignore whitespace after the equals
      // sign; later spaces stay as they are.
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

bool has_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

fs::path program_files_dir() { return known_folders::programs(); }

fs::path install_dir() { return program_files_dir() / kShortName; }
fs::path installed_exe_path() { return install_dir() / "ondara"; }

bool is_installed() {
  // The error-code overload does not throw; any error, not only a missing file, counts as not
  // installed.
  std::error_code ec;
  (void)fs::status(installed_exe_path(), ec);
  return !ec;
}

// The first folder of XDG_DATA_DIRS, as the desktop's menu reads it.
fs::path start_menu_dir() {
  if (auto v = unicode_env("XDG_DATA_DIRS")) {
    // With no colon, find gives npos and substr takes the whole value. An empty or relative first
    // entry falls through to the default folder.
    std::string first = v->substr(0, v->find(':'));
    if (!first.empty() && first[0] == '/') return fs::path(first) / "applications";
  }
  return fs::path("/usr/local/share/applications");
}
fs::path start_menu_shortcut_path() { return start_menu_dir() / (std::string(kDisplayName) + kShortcutSuffix); }

fs::path public_desktop_dir() {
  if (auto v = unicode_env("PUBLIC")) return fs::path(*v) / "Desktop";
  if (auto v = unicode_env("HOME")) return fs::path(*v) / "Desktop";
  return fs::path("Desktop");
}
fs::path desktop_shortcut_path() { return public_desktop_dir() / (std::string(kDisplayName) + kShortcutSuffix); }

std::vector<fs::path> old_shortcut_paths() {
  const std::string old = std::string(kShortName) + kShortcutSuffix;
  return {start_menu_dir() / old, public_desktop_dir() / old};
}

bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

bool runs_installed_copy() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link is answered with false, as if another copy were running.
  if (ec || self.empty()) return false;
  return same_path(self, installed_exe_path());
}

std::string desktop_exec_quote(std::string_view arg) {
  // Inside double quotes the format reserves ", `, $ and \ (escaped by a
  // backslash); % starts a field code and is doubled. Always quoting keeps
  // spaces and shell-like characters inert.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> desktop_entry_text(const DesktopEntry& e) {
  std::vector<std::string> words;
  words.push_back(e.exec.string());
  words.insert(words.end(), e.args.begin(), e.args.end());
  std::string exec;
  for (const auto& w : words) {
    if (!base::is_valid_utf8(w)) return base::fail("shortcut: command line is not UTF-8");
    if (has_control(w)) return base::fail("shortcut: control character in the command line");
    if (!exec.empty()) exec += ' ';
    exec += desktop_exec_quote(w);
  }
  // Line breaks and tabs are allowed in name and comment, since escape_value writes them as
  // escapes.
  for (const auto* s : {&e.name, &e.comment})
    if (!base::is_valid_utf8(*s)) return base::fail("shortcut: text is not UTF-8");
  const std::string icon = e.icon.string();
  if (!base::is_valid_utf8(icon) || has_control(icon)) return base::fail("shortcut: bad icon path");

  std::string t = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  t += "Name=" + escape_value(e.name) + "\n";
  if (!e.comment.empty()) t += "Comment=" + escape_value(e.comment) + "\n";
  // exec is already quoted, and the string escapes come on top: one backslash in an argument
  // becomes two by quoting and four here. A reader undoes the two layers in reverse order.
  t += "Exec=" + escape_value(exec) + "\n";
  if (!icon.empty()) t += "Icon=" + escape_value(icon) + "\n";
  t += "Terminal=false\n";
  return t;
}

Status write_shortcut(const fs::path& path, const DesktopEntry& entry) {
  auto text = desktop_entry_text(entry);
  if (!text) return base::fail(text.error());
  base::WriteOptions opt;
  // Mode 0755: the owner may change the entry, everyone may read and run it.
  opt.mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec;
  return base::write_file_atomic(path, *text, opt);
}

}  // namespace main
