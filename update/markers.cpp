/*
 * Lets processes signal each other through small files that hold a time and, for the installation
 * marker, a session number. The reopening functions delete a marker that is stale or unreadable,
 * leave one that this desktop or session may not serve, and otherwise remove it before they start
 * the window. mark_open_after_install writes what open_ui_after_install takes;
 * open_ui_in_user_session can wait for that to happen and starts the window itself if it does not.
 * The UI reports that it is alive by rewriting its own file from a background thread.
 */
#include "update/markers.hpp"

#include <cctype>
#include <charconv>
#include <thread>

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

// Succeeds only when the whole text is a number that fits T, so "12x" or "-1" for an unsigned type
// gives nullopt.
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

// Cuts the next word off the front of `s`: from " 1700 3" it returns "1700" and leaves " 3". When
// only whitespace is left, `s` becomes empty and so does the result.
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
// The agent that takes it may run as the session's user: in its exchange folder ("consent"),
// where that user may delete what the installer wrote.
Result<fs::path> open_after_install_flag() { return in_machine_dir("consent/open-after-install.flag"); }

bool auto_update_enabled() {
  std::error_code ec;
  bool there = fs::exists(app_settings::config_dir() / "noupdate", ec);
  // If the file's presence cannot be determined, updates count as enabled.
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
  // A time in the future, as after the clock was set back, counts as age 0 and so as fresh. A
  // marker written at 1000 is fresh up to 1900 and stale from 1901.
  int64_t age = now > *t ? now - *t : 0;
  return age <= 900;
}

std::optional<InstallMarker> read_install_marker(std::string_view text) {
  // The two initialisers run in order, so `a` gets the time and `b` the session; any further text
  // is ignored.
  auto a = next_piece(text), b = next_piece(text);
  auto t = number_of<int64_t>(a);
  auto s = number_of<uint32_t>(b);
  if (!t || !s) return std::nullopt;
  return InstallMarker{*t, *s};
}

bool install_marker_fresh(const InstallMarker& m, int64_t now) {
  // A marker written at 1000 is accepted from 940 to 1180; the minute ahead allows for small clock
  // changes.
  return now - m.written <= 180 && m.written - now <= 60;
}

bool may_open_window(std::string_view desktop, bool local_system) {
  // The length test also keeps the index in the loop inside "default".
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
  // Staleness is judged before the desktop, so a process that may not open windows still clears an
  // old marker.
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
  // Removed before the start, so a window that fails to open is not tried again from this marker.
  fs::remove(*flag, ec);
  if (env.start_window && env.start_window() && env.log) env.log("UI reopened after the update");
}

void open_ui_after_install(const ReopenEnv& env) {
  auto flag = open_after_install_flag();
  if (!flag) return;
  auto text = base::read_file(*flag, 4096);
  if (!text) return;
  std::error_code ec;
  auto marker = read_install_marker(*text);
  if (!marker || !install_marker_fresh(*marker, now_seconds(*env.clock))) {
    fs::remove(*flag, ec);
    return;
  }
  // The marker stays in place here, so a process in the right session can still take it while it
  // is fresh.
  if (!may_open_window(env.desktop, env.local_system) || marker->session != env.session) {
    if (env.log)
      env.log("install marker left (desktop " + env.desktop + ", SYSTEM " + (env.local_system ? "true" : "false") +
              ", session " + std::to_string(env.session) + ")");
    return;
  }
  // Whoever deletes the marker opens the window; a failed delete leaves it to another process.
  if (!fs::remove(*flag, ec) || ec) return;
  // With an instance already there, that one is signalled instead of starting a second; the marker
  // is used up either way.
  if (env.ui_instance_exists && env.ui_instance_exists()) {
    if (env.signal_running_ui) env.signal_running_ui();
    return;
  }
  if (!env.start_window) return;
  auto started = env.start_window();
  if (!env.log) return;
  env.log(started ? std::string("UI opened after the installation")
                  : "UI after installation not started: " + started.error().text());
}

Status mark_open_after_install(uint32_t session, const base::Clock& clock) {
  auto flag = open_after_install_flag();
  if (!flag) return std::unexpected(flag.error());
  std::error_code ec;
  // An error here is not looked at, because the write below then fails and reports it.
  fs::create_directories(flag->parent_path(), ec);
  return base::write_file_atomic(*flag, unix_now_text(clock) + " " + std::to_string(session));
}

// Returns a sentence describing the outcome, for failures too, instead of a status.
std::string open_ui_in_user_session(const fs::path& program, bool wait_for_agent, const UserSessionEnv& env) {
  auto running = [&] { return env.ui_instance_exists && env.ui_instance_exists(); };
  auto flag = open_after_install_flag();
  if (wait_for_agent) {
    // Looks every 500 ms for up to 20 seconds, and ends early once the marker is gone or a UI
    // instance exists.
    const auto deadline = env.clock->now() + std::chrono::seconds(20);
    for (;;) {
      std::error_code ec;
      if (!flag || !fs::exists(*flag, ec) || running()) return "window opened by the service agent (user session)";
      if (env.clock->now() >= deadline) break;
      env.clock->sleep_for(std::chrono::milliseconds(500));
    }
  }
  // The marker is withdrawn before the start below, so an agent that comes late finds nothing to
  // open a second window for.
  if (flag) {
    std::error_code ec;
    fs::remove(*flag, ec);
  }
  // Asked again because a window may have appeared since the wait, or no wait took place.
  if (running()) return "window already open";
  auto started = env.start_as_user ? env.start_as_user(program) : Status(base::fail("no user launch"));
  if (!started) return "window not started: " + started.error().text();
  return "window started via explorer (logged-in user)";
}

uint32_t own_session() {
  // The agent the service started learns the session it was started for from the service.
  if (auto given = base::env("OD_AGENT_SESSION"))
    if (auto n = number_of<uint32_t>(base::trim(*given))) return *n;
  auto text = base::read_file("/proc/self/sessionid", 64);
  if (!text) return 0;
  return number_of<uint32_t>(base::trim(*text)).value_or(0);
}

void start_ui_alive_marker() {
  std::thread([] {
    // The thread makes its own clock, since it is detached and runs until the process ends.
    auto clock = base::system_clock();
    for (;;) {
      touch_ui_alive(*clock);
      clock->sleep_for(std::chrono::seconds(15));
    }
  }).detach();
}

void touch_ui_alive(const base::Clock& clock) {
  // Errors are dropped: the marker thread tries again 15 seconds later.
  auto p = ui_alive_flag();
  if (!p) return;
  (void)base::write_file_atomic(*p, unix_now_text(clock));
}

}  // namespace update
