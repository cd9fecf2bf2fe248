/*
 * Keeps the per-user autostart entry, a desktop file, in step with how the program is installed.
 * reconcile gathers Facts, choose_action decides from them alone, set_run_entry writes or removes
 * the file, and log_text words the outcome. set_enabled is the user's switch; it also keeps the
 * AutostartOff value, which stops reconcile from creating a missing entry again. Where the service
 * is installed, reconcile removes the entry and set_enabled refuses.
 */
#include "service/autostart.hpp"

#include "app/i18n.hpp"
#include "app/install_paths.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "host/consent.hpp"
#include "platform/registry.hpp"
#include "service/install_service.hpp"
#include "service/procs.hpp"

namespace autostart {
namespace {

namespace reg = platform::registry;
constexpr std::string_view kSwitchKey = "Software\\Ondara";

// Undoes the desktop entry's string escapes (\s \n \t \r \\).
std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      // An unknown escape gives its character without the backslash; a single backslash at the end
      // of the text stays.
      out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// ASCII and the Latin-1 capitals of UTF-8 in lower case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') out[i] = char(c + 32);
    else if (c == 0xC3 && i + 1 < out.size()) {
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      // Adds 0x20 to the second byte: C3 84 becomes C3 A4. C3 97 is the multiplication sign, which
      // has no lower case.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = char(d + 0x20);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path entry_file() {
  if (auto x = base::env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/')
    return std::filesystem::path(*x) / "autostart" / "Ondara.desktop";
  std::string home = base::env("HOME").value_or("/root");
  return std::filesystem::path(home) / ".config" / "autostart" / "Ondara.desktop";
}

// Only the [Desktop Entry] group counts, and its first Exec line wins. An entry that is hidden or
// disabled for GNOME is reported as absent.
std::optional<std::string> run_entry() {
  auto text = base::read_file(entry_file(), 64 * 1024);
  if (!text) return std::nullopt;
  bool in_entry = false, hidden = false;
  std::optional<std::string> exec;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line = base::trim(std::string_view(*text).substr(pos, nl - pos));
    // After the last line this is one past the end, which stops the loop whether or not the text
    // closes with a newline.
    pos = nl + 1;
    if (line.starts_with("[")) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line.starts_with("Exec=") && !exec) exec = unescape(line.substr(5));
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  if (hidden || !exec) return std::nullopt;
  return exec;
}

bool has_run_entry() { return run_entry().has_value(); }

std::string tray_command() { return "\"" + service::exe_path_text() + "\" --tray"; }

Status set_run_entry(bool on) {
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(entry_file(), ec);
    if (ec) return base::fail("cannot remove " + entry_file().string() + ": " + ec.message());
    return base::ok();
  }
  std::filesystem::create_directories(entry_file().parent_path(), ec);
  main::DesktopEntry e;
  e.name = "Brenvik Remote";
  e.exec = service::exe_path_text();
  e.args = {"--tray"};
  return main::write_shortcut(entry_file(), e);
}

// Reduces a command line to its program: the quoted part or else the first word, in lower case and
// with slashes turned. "/opt/My App/x" --tray gives \opt\my app\x.
std::string comparison_key(std::string_view line) {
  std::string_view t = base::trim(line);
  std::string_view word;
  if (t.starts_with('"')) {
    t.remove_prefix(1);
    size_t q = t.find('"');
    word = q == std::string_view::npos ? t : t.substr(0, q);
  } else {
    size_t sp = t.find_first_of(" \t\r\n\v\f");
    word = sp == std::string_view::npos ? t : t.substr(0, sp);
  }
  std::string key = lower(word);
  for (char& c : key)
    if (c == '/') c = '\\';
  return key;
}

bool same_program(std::string_view a, std::string_view b) {
  std::string ka = comparison_key(a);
  // Two lines without a program do not count as the same one.
  return !ka.empty() && ka == comparison_key(b);
}

bool is_switched_off() {
  auto v = reg::read_dword(reg::Hive::CurrentUser, kSwitchKey, "AutostartOff");
  return v && *v != 0;
}

bool is_active() { return service::is_installed() || run_entry().has_value(); }

Status set_enabled(bool on) {
  if (service::is_installed())
    return base::fail(std::string(i18n::tr_literal(
        "Der Dienst startet das Programm mit Windows - abschalten kann das nur ein Administrator.")));
  // The entry changes first, so a failure there leaves the stored switch as it was.
  if (auto st = set_run_entry(on); !st) return st;
  if (auto st = reg::create_key(reg::Hive::CurrentUser, kSwitchKey); !st) return st;
  if (on) return reg::delete_value(reg::Hive::CurrentUser, kSwitchKey, "AutostartOff");
  return reg::write_dword(reg::Hive::CurrentUser, kSwitchKey, "AutostartOff", 1);
}

std::string_view action_name(AutostartAction a) {
  switch (a) {
    case AutostartAction::Nothing: return "Nothing";
    case AutostartAction::Enable: return "Enable";
    case AutostartAction::Repoint: return "Repoint";
    case AutostartAction::Remove: return "Remove";
  }
  return "Nothing";
}

// With the service an entry is surplus. Without an entry, one is made for an installed or
// organisation copy unless the user switched it off. An entry naming another program is repointed
// whatever the switch says; different arguments alone do not count.
AutostartAction choose_action(const Facts& f) {
  if (f.service) return f.entry ? AutostartAction::Remove : AutostartAction::Nothing;
  if (!f.entry) return (f.installed || f.organisation) && !f.switched_off ? AutostartAction::Enable : AutostartAction::Nothing;
  return same_program(*f.entry, f.wanted) ? AutostartAction::Nothing : AutostartAction::Repoint;
}

std::optional<std::string> log_text(const Facts& f, AutostartAction a, const Status& outcome) {
  if (a == AutostartAction::Nothing) return std::nullopt;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "autostart: " + std::string(action_name(a)) + " (service " + b(f.service) + ", installed " + b(f.installed) +
         ", organisation " + b(f.organisation) + ", switched off by user " + b(f.switched_off) + ") -> " +
         (outcome ? std::string("ok") : outcome.error().text());
}

void reconcile() {
  Facts f;
  f.system = procs::is_local_system();
  // The entry file and the switch belong to the running account, so the system account has none to
  // settle here.
  if (f.system) return;
  f.service = service::is_installed();
  f.installed = main::runs_installed_copy();
  f.organisation = hostside::cached_server_policy().has_value() || hostside::read_consent_setting().source == "server";
  f.switched_off = is_switched_off();
  f.entry = run_entry();
  f.wanted = tray_command();
  AutostartAction a = choose_action(f);
  if (a == AutostartAction::Nothing) return;
  // One call serves all three actions: Remove arises only with the service, Enable and Repoint
  // only without it. A failure is just logged; the next run reads the facts anew and decides
  // again.
  Status st = set_run_entry(!f.service);
  if (auto line = log_text(f, a, st)) main::capture_log(*line);
}

}  // namespace autostart
