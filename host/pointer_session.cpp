/*
 * Keeps one reference-counted watch on the pointer while sessions are open. The first user
 * restores settings left in the restore file, logs the starting state and may switch Mouse Keys
 * on; the last one to leave puts the saved settings back. In between, watch_pointer probes at a
 * limited rate and logs only changes. The begin, end and watch functions lock the watch's mutex,
 * and the helpers they call must not lock it again, since it is not recursive.
 */
#include "host/pointer_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include "base/text_format.hpp"
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "host/host_log.hpp"
#include "host/input_injector.hpp"
#include "platform/process_names.hpp"

namespace hostside {
namespace {

using namespace std::chrono_literals;

class SystemPointerPlatform final : public PointerPlatform {
 public:
  std::optional<MouseKeysSettings> get_mouse_keys() override { return platform::x11_get_mouse_keys(); }
  bool set_mouse_keys(const MouseKeysSettings& s) override { return platform::x11_set_mouse_keys(s); }
  PointerFacts facts() override {
    auto dev = platform::x11_pointer_devices();
    PointerFacts f;
    f.protocol = uint16_t{0};  // a local X display is the console
    f.buttons = dev.buttons;
    f.raw_mice = dev.real_mice;
    f.cursor_flags = 1;  // X keeps the cursor showing
    f.mouse_present = dev.real_mice > 0;
    f.remote_session = false;
    return f;
  }
  std::vector<std::string> process_names() override { return platform::running_process_names(); }
};

// The whole text must be one decimal number that fits: "12a" stops early and "4294967296" is out
// of range, so both give none.
std::optional<uint32_t> parse_u32(std::string_view t) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

void restore_leftover(PointerWatch& w) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
  // below.
  if (::lstat(w.restore_path.c_str(), &st) != 0) return;
  // Only a plain file of our own is trusted.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::ifstream f(w.restore_path);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  f.close();
  std::vector<uint32_t> nums;
  std::string tok;
  std::istringstream in(ss.str());
  while (in >> tok) {
    if (tok.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto v = parse_u32(tok)) nums.push_back(*v);
  }
  // The order is the one switch_on_mouse_keys writes: flags, max_speed, time_to_max, ctrl_speed.
  // Tokens with other characters and numbers too large for 32 bits were skipped above, and with
  // any count but four nothing is set.
  if (nums.size() == 4) {
    bool ok = w.platform && w.platform->set_mouse_keys({nums[0], nums[1], nums[2], nums[3]});
    log_capture(base::fmt("pointer: Mouse Keys restored after an earlier crash ({})", ok));
  }
  std::error_code ec;
  std::filesystem::remove(w.restore_path, ec);
}

}  // namespace

std::unique_ptr<PointerPlatform> system_pointer_platform() { return std::make_unique<SystemPointerPlatform>(); }

std::filesystem::path mousekeys_restore_path() {
  // The user's own runtime folder where there is one: a shared /tmp would let
  // another user plant the file.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / "ondara-mousekeys.txt";
  }
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / "ondara-mousekeys.txt";
}

PointerWatch& process_pointer_watch() {
  // Built once, on first use, and never deleted, so a session that ends late during process exit
  // still finds a live watch.
  static PointerWatch* w = [] {
    auto* p = new PointerWatch();
    p->platform = system_pointer_platform();
    p->clock = base::system_clock();
    p->restore_path = mousekeys_restore_path();
    return p;
  }();
  return *w;
}

PointerKey pointer_key(const PointerSnapshot& s) {
  PointerKey k;
  k.mouse_present = s.mouse_present;
  // Only the two low bits count, so flags 1 and 5 compare equal. The unknown value -1 is kept
  // apart because -1 & 3 would give 3, a real state.
  k.cursor = s.cursor_flags == -1 ? -1 : (s.cursor_flags & 3);
  k.mouse_keys = s.mouse_keys_flags != -1 && (s.mouse_keys_flags & 1);
  k.remote_session = s.remote_session;
  k.protocol = s.protocol;
  k.remote_tools = s.remote_tools;
  return k;
}

std::optional<std::string> find_other_remote_tool(std::string_view name) {
  std::string lower;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::string_view kPrefixes[] = {"teamviewer", "tv_", "anydesk", "rustdesk", "x11vnc",
                                                   "x0vncserver", "xrdp", "vino-server", "krfb"};
  for (auto p : kPrefixes) {
    // The whole lowered name is returned, not the prefix: "AnyDesk-1" gives "anydesk-1".
    if (lower.starts_with(p)) return lower;
  }
  return std::nullopt;
}

std::string describe_pointer(const PointerSnapshot& s) {
  std::string cursor = "?";
  if (s.cursor_flags != -1) {
    static constexpr const char* kStates[] = {"hidden", "showing", "suppressed", "showing+suppressed"};
    cursor = kStates[s.cursor_flags & 3];
  }
  std::string mk = s.mouse_keys_flags == -1 ? "?" : (s.mouse_keys_flags & 1) ? "on" : "off";
  std::string session = "?";
  if (s.protocol) {
    session = *s.protocol == 0 ? "console" : *s.protocol == 2 ? "rdp" : base::fmt("protocol {}", *s.protocol);
  }
  // Protocols 2 and 0 decide by themselves; with no protocol or another number the session flag
  // does.
  bool echo = s.protocol == uint16_t{2} ? true : s.protocol == uint16_t{0} ? false : s.remote_session;
  bool tv = std::any_of(s.remote_tools.begin(), s.remote_tools.end(),
                        [](const std::string& n) { return n.starts_with("teamviewer") || n.starts_with("tv_"); });
  std::string tools;
  for (const auto& t : s.remote_tools) {
    if (!tools.empty()) tools += ",";
    tools += t;
  }
  return base::fmt(
      "pointer: mouse_present={} buttons={} raw_mice={} cursor_flags={} ({}) mousekeys={} ({}) remote_session={} "
      "session={} rdp_echo={} teamviewer={} remote_tools=[{}] os_build={}",
      s.mouse_present ? 1 : 0, s.buttons, s.raw_mice, static_cast<uint32_t>(s.cursor_flags), cursor, mk,
      base::fmt("0x{:x}", static_cast<uint32_t>(s.mouse_keys_flags)), s.remote_session ? 1 : 0, session,
      echo ? 1 : 0, tv ? "yes" : "no", tools, s.os_build);
}

void refresh_remote_tools(PointerWatch& w) {
  std::vector<std::string> tools;
  if (w.platform) {
    for (const auto& n : w.platform->process_names()) {
      if (auto t = find_other_remote_tool(n)) tools.push_back(*t);
    }
  }
  // Sorting and dropping repeats makes the list independent of process order, so a second process
  // of the same name does not count as a change in pointer_key.
  std::sort(tools.begin(), tools.end());
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  w.remote_tools = std::move(tools);
  w.tools_refreshed = w.clock->now();
}

PointerSnapshot probe_pointer(PointerWatch& w, std::string_view label, bool force) {
  PointerSnapshot s;
  s.remote_tools = w.remote_tools;
  if (w.platform) {
    PointerFacts f = w.platform->facts();
    s.protocol = f.protocol;
    s.buttons = f.buttons;
    s.raw_mice = f.raw_mice;
    s.cursor_flags = f.cursor_flags;
    s.os_build = f.os_build;
    s.mouse_present = f.mouse_present;
    s.remote_session = f.remote_session;
    if (auto mk = w.platform->get_mouse_keys()) s.mouse_keys_flags = static_cast<int32_t>(mk->flags);
  }
  PointerKey key = pointer_key(s);
  // A forced line skips both the comparison and the line limit, but still becomes the state that
  // later probes are compared with.
  if (force) {
    log_capture(base::fmt("{} {}", label, describe_pointer(s)));
  } else {
    if (w.last_logged && *w.last_logged == key) return s;
    // Change lines stop after 30, counted from the first user's start, and the 30th says so.
    // last_logged still moves on below, so later comparisons use the newest state.
    if (w.change_lines < 30) {
      ++w.change_lines;
      log_capture(base::fmt("{} {}{}", label, describe_pointer(s),
                              w.change_lines == 30 ? " (further changes not logged)" : ""));
    }
  }
  w.last_logged = std::move(key);
  return s;
}

void switch_on_mouse_keys(PointerWatch& w, std::string_view reason) {
  if (!w.platform) return;
  auto cur = w.platform->get_mouse_keys();
  // Mouse Keys that are already on belong to the user: they are left alone, nothing is saved, and
  // the session's end will not touch them.
  if (!cur || (cur->flags & 1)) return;
  if (!w.platform->set_mouse_keys({3, 10, 1000, 0})) {
    log_capture("pointer: Mouse Keys could not be switched on");
    return;
  }
  (void)base::write_file_atomic(
      w.restore_path, base::fmt("{} {} {} {}", cur->flags, cur->max_speed, cur->time_to_max, cur->ctrl_speed),
      base::WriteOptions{std::filesystem::perms::owner_read | std::filesystem::perms::owner_write});
  // Set only after the switch succeeded, as this flag makes end_pointer_session put the saved
  // settings back. cur was read before the change, so it holds the user's own values.
  w.mouse_keys_on = true;
  w.saved_mouse_keys = *cur;
  probe_pointer(w, base::fmt("pointer: Mouse Keys switched on for the session ({}) -", reason), true);
}

std::unique_ptr<InputInjector> begin_pointer_session(InputBackend& backend, PointerWatch& w) {
  ensure_per_monitor_dpi();
  {
    std::lock_guard lk(w.mu);
    // Only the step from 0 to 1 users does the setup; later sessions join the running watch and
    // leave its log count and Mouse Keys state as they are.
    if (w.users++ == 0) {
      if (!w.mouse_keys_on) restore_leftover(w);
      w.change_lines = 0;
      refresh_remote_tools(w);
      auto s = probe_pointer(w, "pointer at session start:", true);
      if (s.mouse_keys_flags != -1 && !(s.mouse_keys_flags & 1) && !s.mouse_present) {
        switch_on_mouse_keys(w, "no mouse present");
      }
    }
    // Lets the next watch_pointer call probe at once instead of waiting out the 500 ms.
    w.last_check.reset();
  }
  return std::make_unique<InputInjector>(backend, &w);
}

std::unique_ptr<InputInjector> begin_pointer_session(InputBackend& backend) {
  return begin_pointer_session(backend, process_pointer_watch());
}

void end_pointer_session(PointerWatch& w) {
  std::lock_guard lk(w.mu);
  uint32_t before = w.users;
  if (w.users > 0) --w.users;
  // Also true for a call with no users, where the count stays at 0 instead of wrapping round.
  if (before <= 1) {
    if (w.mouse_keys_on) {
      w.mouse_keys_on = false;
      bool ok = w.platform && w.platform->set_mouse_keys(w.saved_mouse_keys);
      std::error_code ec;
      std::filesystem::remove(w.restore_path, ec);
      log_capture(base::fmt("pointer: Mouse Keys restored ({})", ok));
    }
    w.last_logged.reset();
  }
}

void watch_pointer(PointerWatch& w) {
  std::lock_guard lk(w.mu);
  if (w.users == 0) return;
  auto now = w.clock->now();
  if (w.last_check && now - *w.last_check < 500ms) return;
  w.last_check = now;
  if (!w.tools_refreshed || now - *w.tools_refreshed >= 15s) refresh_remote_tools(w);
  auto s = probe_pointer(w, "pointer changed:", false);
  // mouse_keys_on bars a second switch, which would overwrite the saved settings; Mouse Keys
  // turned off by hand during the session therefore stay off.
  if (s.mouse_keys_flags != -1 && !w.mouse_keys_on && !(s.mouse_keys_flags & 1) && !s.mouse_present) {
    switch_on_mouse_keys(w, "mouse gone");
  }
}

}  // namespace hostside
