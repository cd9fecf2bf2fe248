#include "update/markers.hpp"

#include <cctype>
#include <charconv>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "update/replace_file.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

Result<fs::path> in_machine_dir(const char* name) {
  auto d = app_settings::machine_config_dir();
  if (!d) return base::fail("kein Maschinenordner");
  return *d / name;
}

template <class T>
std::optional<T> number_of(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int64_t now_seconds(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.wall_now().time_since_epoch()).count();
}

std::string_view next_piece(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return s = {}, std::string_view();
  s.remove_prefix(b);
  size_t e = s.find_first_of(" \t\r\n");
  std::string_view piece = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return piece;
}

}  // namespace

Result<fs::path> update_now_flag() { return in_machine_dir("update-now.flag"); }
Result<fs::path> result_file() { return in_machine_dir("update-result.txt"); }
Result<fs::path> ui_alive_flag() { return in_machine_dir("gui-laeuft.flag"); }
Result<fs::path> ui_reopen_flag() { return in_machine_dir("gui-neustart.flag"); }
Result<fs::path> open_after_install_flag() { return in_machine_dir("open-after-install.flag"); }

bool auto_update_enabled() {
  std::error_code ec;
  bool there = fs::exists(app_settings::config_dir() / "noupdate", ec);
  return ec || !there;
}

Status write_result(std::string_view text, const base::Clock& clock) {
  auto p = result_file();
  if (!p) return std::unexpected(p.error());
  return base::write_file_atomic(*p, unix_now_text(clock) + "\n" + std::string(text));
}

bool reopen_marker_fresh(std::string_view text, int64_t now) {
  auto t = number_of<int64_t>(base::trim(text));
  if (!t) return false;
  int64_t age = now > *t ? now - *t : 0;
  return age <= 900;
}

std::optional<InstallMarker> read_install_marker(std::string_view text) {
  auto a = next_piece(text), b = next_piece(text);
  auto t = number_of<int64_t>(a);
  auto s = number_of<uint32_t>(b);
  if (!t || !s) return std::nullopt;
  return InstallMarker{*t, *s};
}

bool install_marker_fresh(const InstallMarker& m, int64_t now) {
  return now - m.written <= 180 && m.written - now <= 60;
}

bool may_open_window(std::string_view desktop, bool local_system) {
  if (local_system || desktop.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if (std::tolower(static_cast<unsigned char>(desktop[i])) != "default"[i]) return false;
  return true;
}

void reopen_ui_after_update(const ReopenEnv& env) {
  auto flag = ui_reopen_flag();
  if (!flag) return;
  auto text = base::read_file(*flag, 4096);
  if (!text) return;
  std::error_code ec;
  if (!reopen_marker_fresh(*text, now_seconds(*env.clock))) {
    fs::remove(*flag, ec);
    return;
  }
  if (!may_open_window(env.desktop, env.local_system)) {
    if (env.log)
      env.log("UI not reopened here (desktop " + env.desktop + ", SYSTEM " + (env.local_system ? "true" : "false") +
              ") - left for the user agent");
    return;
  }
  fs::remove(*flag, ec);
  if (env.start_window && env.start_window() && env.log) env.log("UI reopened after the update");
}

void touch_ui_alive(const base::Clock& clock) {
  auto p = ui_alive_flag();
  if (!p) return;
  (void)base::write_file_atomic(*p, unix_now_text(clock));
}

}  // namespace update
