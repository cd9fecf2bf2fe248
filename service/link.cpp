/*
 * Turns link text into a Meet, Setup or Control value, hands links over through an inbox file,
 * builds meeting invitations and makes the program the desktop's handler for its link schemes.
 * post_to_inbox stores the text, and take_inbox reads, removes and parses it; a setup code
 * embedded in the program file goes through the same parse. Registration writes a desktop entry
 * and names it in mimeapps.list, and removal undoes both. The machine flag selects the system-wide
 * or the per-user folders throughout.
 */
#include "service/link.hpp"

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/meetings_api.hpp"
#include "service/procs.hpp"

namespace applink {
namespace {

namespace fs = std::filesystem;

std::string_view utrim(std::string_view s) { return base::trim_unicode(s); }

std::string valid_utf8(std::string_view s) { return base::utf8_encode(base::utf8_decode(s)); }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" gives 4 * 16 + 1 = 65, the letter A, and '+' gives a blank. An incomplete or non-hex
// escape such as "%4" or "%zz" stays as written. Escapes can form arbitrary bytes, hence the UTF-8
// round trip at the end.
std::string decode_pass(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
      out += char(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
      i += 2;
    } else if (v[i] == '+') {
      out += ' ';
    } else {
      out += v[i];
    }
  }
  return valid_utf8(out);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

std::string handler_name(std::string_view scheme) { return "ondara-" + std::string(scheme) + "-handler.desktop"; }

// For the machine, the first folder of the list variable counts: "/opt/share:/usr/share" gives
// /opt/share. For a user, the single variable counts, else the fallback below HOME. Values that
// are not absolute paths are ignored in both cases, so the result does not depend on the working
// directory.
fs::path xdg_dir(const char* var, const char* fallback_home_rel, const char* list_var, const char* list_default,
                 bool machine) {
  if (machine) {
    std::string list = base::env(list_var).value_or(list_default);
    std::string first = list.substr(0, list.find(':'));
    if (first.empty() || first[0] != '/') first = list_default;
    return first.substr(0, first.find(':'));
  }
  if (auto v = base::env(var); v && !v->empty() && (*v)[0] == '/') return *v;
  return fs::path(base::env("HOME").value_or("/root")) / fallback_home_rel;
}

// Only section headers, comments and blank lines.
bool holds_no_entry(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::trim(text.substr(pos, nl - pos));
    // Any other line counts as content, even one without '=', and makes unregister_schemes keep
    // the file.
    if (!line.empty() && line[0] != '[' && line[0] != '#') return false;
    pos = nl + 1;
  }
  return true;
}

// The value of `key` in section `section` of an ini-like text.
std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key) {
  bool in = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with('[')) {
      in = line == "[" + std::string(section) + "]";
      continue;
    }
    if (!in) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first match wins. Since the scan goes on after other headers, a section that appears
    // twice is searched in both places.
    if (base::trim(line.substr(0, eq)) == key) return std::string(base::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// `text` with key=value set (or removed when `value` is none) in `section`.
std::string ini_set(std::string_view text, std::string_view section, std::string_view key,
                    const std::optional<std::string>& value) {
  std::string out;
  bool in = false, done = false, seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    std::string_view line = base::trim(raw);
    pos = nl + 1;
    if (line.starts_with('[')) {
      // Here `in` still describes the section that ends at this header. A key not met in it is
      // added as its last line, before the next header is copied.
      if (in && !done && value) {
        out += std::string(key) + "=" + *value + "\n";
        done = true;
      }
      in = line == "[" + std::string(section) + "]";
      seen = seen || in;
      out += std::string(raw) + "\n";
      continue;
    }
    size_t eq = line.find('=');
    if (in && eq != std::string_view::npos && base::trim(line.substr(0, eq)) == key) {
      // The new value takes the place of the first occurrence and later duplicates are dropped.
      // Without a value every occurrence goes.
      if (value && !done) out += std::string(key) + "=" + *value + "\n";
      done = true;
      continue;
    }
    out += std::string(raw) + "\n";
  }
  // Reached with the key unwritten when the section is missing, which adds its header first, or
  // when it is the last one in the text, where the key simply follows.
  if (value && !done) {
    if (!seen) out += "[" + std::string(section) + "]\n";
    else if (!in) out += "[" + std::string(section) + "]\n";
    out += std::string(key) + "=" + *value + "\n";
  }
  return out;
}

// Tells whether a path can stand unquoted in an Exec line. A blank, a '%' or a non-ASCII byte is
// enough to require quoting, and so is an empty path.
bool safe_path(std::string_view p) {
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return !p.empty();
}

}  // namespace

std::optional<Link> parse(std::string_view text) {
  std::string_view t = utrim(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  bool matched = false;
  for (std::string_view prefix : {"ondara://", "ondara:", "vantora://", "vantora:"}) {
    if (t.starts_with(prefix)) {
      t.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q), query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  size_t sl = path.find('/');
  std::string_view head = path.substr(0, sl);
  std::string_view tail = sl == std::string_view::npos ? std::string_view() : utrim(path.substr(sl + 1));
  if (head == "meet" && !tail.empty()) {
    Meet m{std::string(tail), ""};
    size_t p = 0;
    // An empty query makes one pass with an empty piece and leaves the password empty. When
    // "pass=" occurs more than once, the last one counts.
    while (p <= query.size()) {
      size_t amp = query.find('&', p);
      if (amp == std::string_view::npos) amp = query.size();
      std::string_view piece = query.substr(p, amp - p);
      if (piece.size() >= 5 && piece.starts_with("pass=")) m.pass = decode_pass(piece.substr(5));
      p = amp + 1;
    }
    return m;
  }
  if (head == "setup") {
    // The length is checked in bytes, and the loop below admits only ASCII letters, digits, '-'
    // and '_'.
    if (tail.size() < 6 || tail.size() > 24) return std::nullopt;
    for (char c : tail) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    return Setup{std::string(tail)};
  }
  if (head == "control") {
    // Separators are dropped, so "control/123 456-789" yields 123456789. Fewer than six digits in
    // total is no link.
    std::string digits;
    for (char c : tail)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 6) return std::nullopt;
    return Control{digits};
  }
  return std::nullopt;
}

std::string meeting_web_base() { return meet::relay_base(); }

// Both values are encoded, since a '&' or '#' in a password would otherwise end the parameter
// early.
std::string meeting_url(std::string_view id, std::string_view password) {
  return meeting_web_base() + "/?room=" + meet::url_encode(utrim(id)) + "&pass=" + meet::url_encode(utrim(password));
}

std::string meeting_invitation(const meet::MyMeeting& m) {
  std::string title(utrim(m.titel));
  if (title.empty()) title = "Brenvik Remote Meet";
  std::string link = meeting_url(m.id, m.passwort);
  // The key goes behind '#', because browsers do not send the fragment to the server.
  if (auto key = utrim(m.e2e); !key.empty()) link += "#k=" + std::string(key);
  return title + "\nMeeting-ID: " + m.id + "\nPasswort: " + m.passwort + "\n" + link;
}

std::filesystem::path inbox_file() { return app_settings::config_dir() / "inbox.txt"; }

Status post_to_inbox(std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(app_settings::config_dir(), ec);
  base::WriteOptions opt;
  // Owner-only, since a meeting link can carry its password.
  opt.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  return base::write_file_atomic(inbox_file(), std::string(utrim(text)), opt);
}

std::optional<Link> take_inbox() {
  auto text = base::read_file(inbox_file(), 64 * 1024);
  if (!text) {
    // An oversized file would block every later link.
    std::error_code ec;
    // file_size returns the largest possible number on failure, so a missing file passes the size
    // comparison; the ec test after it is what rules that case out.
    if (std::filesystem::file_size(inbox_file(), ec) > 64 * 1024 && !ec) std::filesystem::remove(inbox_file(), ec);
    return std::nullopt;
  }
  if (!base::is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  // Removed before parsing, so text that is not a valid link is consumed too and does not come
  // back on the next call.
  std::filesystem::remove(inbox_file(), ec);
  return parse(utrim(*text));
}

std::optional<EmbeddedSetup> setup_from_tail(std::string_view content) {
  std::string_view tail = content.size() > 4096 ? content.substr(content.size() - 4096) : content;
  std::string text = valid_utf8(tail);
  // The last marker wins if the text holds several. The 9 below is the length of the marker.
  size_t at = text.rfind("VNSETUP1:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = base::trim(std::string_view(text).substr(at + 9));
  // With exceptions off, bad JSON comes back as a discarded value. Anything but white space after
  // the object also makes it bad, so the record has to end the file.
  auto j = nlohmann::json::parse(rest, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto c = j.find("code");
  if (c == j.end() || !c->is_string()) return std::nullopt;
  EmbeddedSetup e;
  e.code = c->get<std::string>();
  if (auto n = j.find("name"); n != j.end() && n->is_string()) e.name = n->get<std::string>();
  // The code as a link would carry it, exactly: no blanks, slashes or query around it.
  auto l = parse("ondara://setup/" + e.code);
  // parse trims and cuts, so "abc123/" or "abc123?x" would come back as "abc123"; the comparison
  // with the original code rejects both.
  auto* st = l ? std::get_if<Setup>(&*l) : nullptr;
  if (!st || st->code != e.code) return std::nullopt;
  return e;
}

std::optional<EmbeddedSetup> embedded_setup_link() {
  // The setup record sits in the program file's last 4 KiB.
  auto content = base::read_file_tail(service::exe_path_text(), 4096);
  if (!content) return std::nullopt;
  return setup_from_tail(*content);
}

std::filesystem::path applications_dir(bool machine) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share", machine) / "applications";
}

std::filesystem::path mimeapps_file(bool machine) {
  return xdg_dir("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg", machine) / "mimeapps.list";
}

std::optional<std::string> default_handler(std::string_view scheme, bool machine) {
  auto list = base::read_file(mimeapps_file(machine), 1 << 20);
  if (!list) return std::nullopt;
  auto entry = ini_value(*list, "Default Applications", "x-scheme-handler/" + std::string(scheme));
  if (!entry) return std::nullopt;
  std::string name = entry->substr(0, entry->find(';'));
  // The name is joined to a folder below, so one with a slash could lead out of it.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // The requested scope is searched first, then the other, as a user's list may name an entry
  // installed for the machine.
  for (bool m : {machine, !machine}) {
    auto text = base::read_file(applications_dir(m) / name, 64 * 1024);
    if (!text) continue;
    if (auto exec = ini_value(*text, "Desktop Entry", "Exec")) return exec;
  }
  // A default that names an entry we cannot read still claims the scheme.
  return name;
}

std::string handler_entry_text(std::string_view scheme, const std::filesystem::path& program) {
  std::string p = program.string();
  std::string exec;
  if (safe_path(p)) {
    exec = p;
  } else {
    exec = "\"";
    // Inside the quotes these four characters need a backslash, and '%' is doubled because it
    // starts a field code such as the %u appended below.
    for (char c : p) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      if (c == '%') exec += '%';
      exec += c;
    }
    exec += "\"";
    // Backslashes of the quoting need their own escape in a desktop entry string.
    std::string esc;
    // A '$' in the path has become \$ above and leaves here as \\$; a single backslash ends up as
    // four.
    for (char c : exec) esc += c == '\\' ? std::string("\\\\") : std::string(1, c);
    exec = esc;
  }
  return "[Desktop Entry]\nType=Application\nName=URL:Brenvik Remote\nIcon=" + p + "\nExec=" + exec +
         " %u\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\nNoDisplay=true\nTerminal=false\n";
}

Status register_scheme(bool machine, std::string_view scheme, const std::filesystem::path& program) {
  std::string p = program.string();
  // A line break in the path would end the Exec line and let the rest be read as further entry
  // lines.
  if (!base::is_valid_utf8(p) || p.find_first_of("\n\r\t") != std::string::npos)
    return base::fail("link handler: the program path cannot be carried in a desktop entry");
  base::WriteOptions opt;
  opt.create_parents = true;
  // The entry is written before the list that names it, so a failure here leaves the current
  // default untouched.
  if (auto st = base::write_file_atomic(applications_dir(machine) / handler_name(scheme),
                                        handler_entry_text(scheme, program), opt);
      !st)
    return st;
  std::string list = base::read_file(mimeapps_file(machine), 1 << 20).value_or("");
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  list = ini_set(list, "Default Applications", mime, handler_name(scheme));
  list = ini_set(list, "Added Associations", mime, handler_name(scheme) + ";");
  return base::write_file_atomic(mimeapps_file(machine), list, opt);
}

// The "ondara" scheme must succeed. "vantora" is claimed only if neither scope has a handler for
// it, so another program's registration stays, and a failure there does not change the result.
Status register_schemes(const std::filesystem::path& program, bool machine) {
  if (auto st = register_scheme(machine, "ondara", program); !st) return st;
  for (bool m : {true, false}) {
    auto h = default_handler("vantora", m);
    if (h && !base::trim(*h).empty()) return base::ok();
  }
  (void)register_scheme(machine, "vantora", program);
  return base::ok();
}

Status register_for_current_exe() {
  std::string exe = service::exe_path_text();
  // The bare name, without a folder, is taken as the sign that the path could not be determined.
  if (exe == "vantora.exe") return base::fail("the program's own path cannot be read");
  return register_schemes(exe, false);
}

bool is_registered_here() {
  std::string exe = service::exe_path_text();
  if (exe == "vantora.exe") return false;
  auto h = default_handler("ondara", false);
  // A search, not an equality test, because the Exec value also holds %u and possibly quotes.
  return h && lower(*h).find(lower(exe)) != std::string::npos;
}

// Goes on after a failure so that as much as possible is removed, and returns the last error. An
// entry that is already gone is not an error.
Status unregister_schemes(bool machine) {
  std::error_code ec;
  Status result = base::ok();
  for (std::string_view scheme : {"ondara", "vantora"}) {
    fs::path entry = applications_dir(machine) / handler_name(scheme);
    fs::remove(entry, ec);
    if (ec) result = base::fail("cannot remove " + entry.string() + ": " + ec.message());
    // Read anew for each scheme, since the pass before may have rewritten or deleted the list.
    auto list = base::read_file(mimeapps_file(machine), 1 << 20);
    if (!list) continue;
    std::string mime = "x-scheme-handler/" + std::string(scheme);
    auto cur = ini_value(*list, "Default Applications", mime);
    // A default that now names another program's entry is left alone.
    if (!cur || cur->substr(0, cur->find(';')) != handler_name(scheme)) continue;
    std::string t = ini_set(*list, "Default Applications", mime, std::nullopt);
    t = ini_set(t, "Added Associations", mime, std::nullopt);
    if (holds_no_entry(t)) {
      // Nothing but empty sections: the file was ours (registration made it) and goes.
      fs::remove(mimeapps_file(machine), ec);
      if (ec) result = base::fail("cannot remove " + mimeapps_file(machine).string() + ": " + ec.message());
    } else if (auto st = base::write_file_atomic(mimeapps_file(machine), t); !st) {
      result = st;
    }
  }
  // The folders the registration made for its entries go when they are left empty: the
  // machine's applications folder, a user's up to the home folder.
  const fs::path home = base::env("HOME").value_or("/");
  fs::path dir = applications_dir(machine);
  // For a user this climbs from ~/.local/share/applications over share to .local and stops short
  // of the home folder. Outside the home folder, only the applications folder itself is tried.
  for (int level = 0; level < 3 && (level == 0 || (!machine && dir != home && dir.native().starts_with(home.native() + "/")));
       ++level, dir = dir.parent_path()) {
    // symlink_status does not follow links, so a linked folder ends the climb, as does the first
    // one that is not empty.
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) break;
  }
  return result;
}

}  // namespace applink
