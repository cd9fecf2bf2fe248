/*
 * Reads, checks and writes the tunnel's config.json. Text is parsed strictly into a PartialConfig,
 * where each field may be absent; Config::parse then demands the required fields, while complete
 * fills gaps for enrolment from its arguments and the built-in defaults. Both finish with
 * Config::validate, which also builds the port map once, so a config they return has usable pins
 * and unique, local targets. Saving validates again and goes through dpapi::write_private, which
 * replaces the file by a rename so readers do not meet a half-written one.
 */
#include "tunnel/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"
#include "tunnel/config/strict_json.hpp"

namespace config {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// A variable that is not valid UTF-8 counts as unset, so data_dir falls back to the machine
// folder.
std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

Result<Target> read_target(const json& v) {
  strictjson::Reader r{v};
  // An unknown key fails the entry, so a misspelt "prot" is reported instead of ignored.
  if (auto st = r.only({"port_id", "port", "host"}); !st) return std::unexpected(st.error());
  Target t;
  const json* pid = r.get("port_id");
  if (!pid) return base::fail("missing field `port_id`");
  auto a = strictjson::as_u16(*pid, "port_id");
  if (!a) return std::unexpected(a.error());
  t.port_id = *a;
  const json* port = r.get("port");
  if (!port) return base::fail("missing field `port`");
  auto b = strictjson::as_u16(*port, "port");
  if (!b) return std::unexpected(b.error());
  t.port = *b;
  // host is optional; without it the default of Target stays. Whether it is a local address is
  // checked later, in port_map.
  if (const json* h = r.get("host")) {
    auto s = strictjson::as_string(*h, "host");
    if (!s) return std::unexpected(s.error());
    t.host = *s;
  }
  return t;
}

// Absent fields stay nullopt, which keeps "not given" apart from an empty list or string; parse
// and complete depend on that difference.
Result<PartialConfig> read_partial(const json& doc) {
  strictjson::Reader r{doc};
  if (auto st = r.only({"device_id", "org", "gateways", "gateway_pins", "targets", "update_feed"}); !st) return std::unexpected(st.error());
  PartialConfig p;
  if (const json* v = r.get("device_id")) {
    auto s = strictjson::as_string(*v, "device_id");
    if (!s) return std::unexpected(s.error());
    p.device_id_raw = *s;
  }
  if (const json* v = r.get("org")) {
    auto n = strictjson::as_i64(*v, "org");
    if (!n) return std::unexpected(n.error());
    p.org = *n;
  }
  if (const json* v = r.get("gateways")) {
    auto s = strictjson::as_strings(*v, "gateways");
    if (!s) return std::unexpected(s.error());
    p.gateways = *s;
  }
  if (const json* v = r.get("gateway_pins")) {
    auto s = strictjson::as_strings(*v, "gateway_pins");
    if (!s) return std::unexpected(s.error());
    p.gateway_pins = *s;
  }
  if (const json* v = r.get("targets")) {
    if (!v->is_array()) return base::fail("invalid type for `targets`: expected a sequence");
    // Collected in a local list and moved over at the end, so one bad entry fails the whole read.
    std::vector<Target> ts;
    for (const auto& e : *v) {
      auto t = read_target(e);
      if (!t) return std::unexpected(t.error());
      ts.push_back(*t);
    }
    p.targets = std::move(ts);
  }
  if (const json* v = r.get("update_feed")) {
    auto s = strictjson::as_string(*v, "update_feed");
    if (!s) return std::unexpected(s.error());
    p.update_feed = *s;
  }
  return p;
}

Result<PartialConfig> parse_partial_text(std::string_view text) {
  auto doc = strictjson::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_partial(*doc);
}

// Matches the Unicode White_Space set. The zero-width space U+200B is not in it and stays part of
// an entry.
bool unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

}  // namespace

std::string SocketAddr::text() const {
  // An IPv6 address contains colons itself, so ::1 with port 80 is written [::1]:80 to keep the
  // port apart.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

fs::path data_dir() {
  // The environment variable replaces the whole folder, and with it the place of config.json,
  // allow.json, audit.log and wake.flag in the service's settings.
  if (auto d = unicode_env("OD_TUNNEL_DIR")) return fs::path(*d);
  return known_folders::machine_data() / "Ondara Tunnel";
}

fs::path config_path() { return data_dir() / "config.json"; }

// Splits the built-in list at commas, trims each part and skips blanks, so "a, ,b" gives a and b.
std::vector<std::string> default_gateways() {
  std::vector<std::string> out;
  std::string_view s = OD_TUNNEL_GATEWAYS;
  while (!s.empty()) {
    auto c = s.find(',');
    auto part = base::trim(s.substr(0, c));
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

std::string_view builtin_pin_text() { return OD_TUNNEL_GATEWAY_PINS; }
std::vector<std::string> builtin_pins() { return split_pins(builtin_pin_text()); }

// Splits at commas and whitespace, lowers ASCII letters and drops repeats, keeping the first
// occurrence in its place. The form of a pin is not checked here; that is left to pin::parse_fp or
// pin_list_ok.
std::vector<std::string> split_pins(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Separators in a row, as in "a, b", call this with nothing collected, which must not add an
    // empty entry.
    if (cur.empty()) return;
    for (auto& c : cur)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (std::find(out.begin(), out.end(), cur) == out.end()) out.push_back(cur);
    cur.clear();
  };
  // Broken UTF-8 is split only at ASCII separators.
  if (!base::is_valid_utf8(text)) {
    for (char c : text) {
      // The limit to bytes below 0x80 is needed because 0x85 and 0xA0 count as spaces as code
      // points but can be the middle of a multi-byte character.
      if (c == ',' || (static_cast<unsigned char>(c) < 0x80 && unicode_space(char32_t(c)))) flush();
      else cur += c;
    }
    flush();
    return out;
  }
  for (char32_t c : base::utf8_decode(text)) {
    if (c == ',' || unicode_space(c)) flush();
    else base::utf8_append(cur, c);
  }
  flush();
  return out;
}

// True only for a non-empty list in which each entry has the exact form. Only ASCII separators
// split here, so a no-break space stays inside an entry and fails it.
bool pin_list_ok(std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view e = text.substr(i, j - i);
    // 71 characters are the 7 of "sha256:" plus 64 hex digits. The prefix must be lower case,
    // while the digits may be either.
    if (e.size() != 71 || !e.starts_with("sha256:")) return false;
    for (char c : e.substr(7))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++n;
    i = j;
  }
  return n > 0;
}

Result<Config> Config::load(const fs::path& path) {
  // Reads at most 1 MiB, the same limit PartialConfig::load uses.
  auto text = base::read_file(path, 1u << 20);
  if (!text) return std::unexpected(Error(text.error().cause).with_context(path.string()));
  return parse(*text);
}

Result<Config> Config::parse(std::string_view text) {
  auto doc = strictjson::parse(text);
  if (!doc) return std::unexpected(doc.error().with_context("config is not valid JSON"));
  auto p = read_partial(*doc);
  if (!p) return std::unexpected(p.error().with_context("config is not valid JSON"));
  Config c;
  // device_id, org and gateway_pins have no fallback on this path; complete is what can supply
  // them.
  if (!p->device_id_raw) return std::unexpected(Error("missing field `device_id`").with_context("config is not valid JSON"));
  if (!p->org) return std::unexpected(Error("missing field `org`").with_context("config is not valid JSON"));
  if (!p->gateway_pins)
    return std::unexpected(Error("missing field `gateway_pins`").with_context("config is not valid JSON"));
  c.device_id = *p->device_id_raw;
  c.org = *p->org;
  // Only a missing key takes the defaults. An empty list in the file stays empty and then fails
  // validate.
  c.gateways = p->gateways ? *p->gateways : default_gateways();
  c.gateway_pins = *p->gateway_pins;
  c.targets = p->targets ? *p->targets : std::vector<Target>{};
  c.update_feed = p->update_feed ? *p->update_feed : std::string();
  if (auto st = c.validate(); !st) return std::unexpected(st.error());
  return c;
}

// Reports the first problem found. Both parse and save rely on it, so a config that breaks these
// rules is neither loaded nor written.
Status Config::validate() const {
  if (std::none_of(device_id.begin(), device_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::fail("device_id missing");
  if (org <= 0) return base::fail("org missing");
  if (gateways.empty()) return base::fail("no gateway configured");
  if (gateway_pins.empty()) return base::fail("no gateway key pinned - refusing to connect unpinned");
  for (const auto& p : gateway_pins)
    if (auto f = pin::parse_fp(p); !f) return std::unexpected(f.error());
  // The map is built and thrown away, purely to reject port 0, non-local hosts and repeated port
  // ids.
  if (auto m = port_map(); !m) return std::unexpected(m.error());
  return base::ok();
}

std::string Config::to_text() const {
  // ordered_json writes the keys in the order they are added, so the file keeps a stable layout.
  ordered_json j;
  j["device_id"] = device_id;
  j["org"] = org;
  j["gateways"] = gateways;
  j["gateway_pins"] = gateway_pins;
  j["targets"] = ordered_json::array();
  for (const auto& t : targets) {
    ordered_json o;
    o["port_id"] = t.port_id;
    o["port"] = t.port;
    o["host"] = t.host;
    j["targets"].push_back(std::move(o));
  }
  j["update_feed"] = update_feed;
  // Invalid UTF-8 in a string is replaced when dumping; the default handler would throw instead.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status Config::save(const fs::path& path) const {
  // Checked before any file is touched, so a refused config leaves the one on disk as it was.
  if (auto st = validate(); !st) return st;
  if (auto st = dpapi::write_private(path, to_text()); !st)
    return std::unexpected(st.error().with_context("writing " + path.string()));
  return base::ok();
}

Result<std::vector<pin::Fp>> Config::pins() const {
  std::vector<pin::Fp> out;
  for (const auto& p : gateway_pins) {
    auto f = pin::parse_fp(p);
    if (!f) return std::unexpected(f.error());
    out.push_back(*f);
  }
  return out;
}

// Adds the built-in pins after the configured ones. Duplicates are found on the parsed
// fingerprints rather than on their text, and one bad pin in either list fails the call.
Result<std::vector<pin::Fp>> Config::effective_pins(const std::vector<std::string>& builtin) const {
  auto out = pins();
  if (!out) return out;
  for (const auto& b : builtin) {
    auto f = pin::parse_fp(b);
    if (!f) return std::unexpected(f.error());
    if (std::find(out->begin(), out->end(), *f) == out->end()) out->push_back(*f);
  }
  return out;
}

Result<PortMap> Config::port_map() const {
  PortMap m;
  for (const auto& t : targets) {
    if (t.port == 0) return base::fail("target port 0");
    SocketAddr a;
    if (t.host == "127.0.0.1" || t.host == "localhost") a.host = "127.0.0.1";
    else if (t.host == "::1") a.host = "::1";
    else return base::fail("target host " + t.host + " is not local");
    a.port = t.port;
    // emplace does not overwrite: a second entry with the same port_id reports false and becomes
    // an error.
    if (!m.emplace(t.port_id, a).second) return base::fail("port_id " + std::to_string(t.port_id) + " used twice");
  }
  return m;
}

// A missing file is a success with an empty optional; a file that exists but cannot be read or
// parsed is an error.
Result<std::optional<PartialConfig>> PartialConfig::load(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and fails at the
  // read instead of passing for a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // Any other error, such as a denied folder, falls through to the read, which then reports the
    // cause.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<PartialConfig>();
  }
  auto text = base::read_file(path, 1u << 20);
  if (!text) return base::fail(path.string() + ": " + text.error().cause);
  auto p = parse(*text);
  if (!p) return std::unexpected(p.error().with_context(path.string()));
  return std::optional<PartialConfig>(std::move(*p));
}

Result<PartialConfig> PartialConfig::parse(std::string_view text) {
  auto p = parse_partial_text(text);
  if (!p) return std::unexpected(p.error().with_context("config.json is not valid (fix or delete it)"));
  return p;
}

// A blank id counts as missing, so complete takes the one it is given instead.
std::optional<std::string> PartialConfig::device_id() const {
  if (!device_id_raw) return std::nullopt;
  std::string t = trimmed(*device_id_raw);
  if (t.empty()) return std::nullopt;
  return t;
}

// Works on its own copy, so a failed merge leaves the caller's list as it was. New ids go to the
// end in their given order.
Result<std::vector<Target>> merge_targets(std::vector<Target> current, const std::vector<Target>& extra) {
  for (const auto& x : extra) {
    auto it = std::find_if(current.begin(), current.end(), [&](const Target& t) { return t.port_id == x.port_id; });
    if (it == current.end()) {
      current.push_back(x);
      continue;
    }
    // Repeating an existing mapping changes nothing, which lets the same arguments be given twice.
    // The same id with another port or host is an error, not an overwrite.
    if (it->port == x.port && it->host == x.host) continue;
    std::string id = std::to_string(x.port_id);
    return base::fail("port_id " + id + " already maps to local port " + std::to_string(it->port) +
                      " - remove it first (`od-tunnel ports remove " + id + "`)");
  }
  return current;
}

Result<Target> parse_port_arg(std::string_view arg) {
  // Splits at the first "=": "5=8080" maps port_id 5 to port 8080, while "5=80=80" fails because
  // "80=80" is not a number.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) return base::fail("--port expects <port_id>=<local_port>, got " + debug_quote(arg));
  auto num = [](std::string_view label, std::string_view s) -> Result<uint16_t> {
    std::string t = trimmed(s);
    std::string l(label);
    // Digits only, so signs and hex are refused. Twelve digits fit a 64-bit unsigned long, so
    // stoul has no overflow there; leading zeros pass, and "0080" gives 80.
    if (t.empty() || t.size() > 12 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return base::fail(l + " " + debug_quote(t) + " is not a number");
    unsigned long v = std::stoul(t);
    if (v == 0 || v > 65535) return base::fail(l + " " + debug_quote(t) + " must be 1..65535");
    return uint16_t(v);
  };
  auto id = num("port_id", arg.substr(0, eq));
  if (!id) return std::unexpected(id.error());
  auto port = num("local port", arg.substr(eq + 1));
  if (!port) return std::unexpected(port.error());
  return Target{*id, *port, std::string(default_host)};
}

// Values already in the file win over the defaults. The returned names tell which fields were
// missing there or, for targets, changed.
Result<std::pair<Config, std::vector<std::string>>> complete(const PartialConfig& existing, std::string_view device_id,
                                                             int64_t org, const std::vector<std::string>& builtin,
                                                             const std::vector<Target>& extra) {
  std::vector<std::string> filled;
  Config c;
  if (auto d = existing.device_id()) {
    c.device_id = *d;
  } else {
    c.device_id = std::string(device_id);
    filled.push_back("device_id");
  }
  if (existing.org && *existing.org > 0) {
    // An org already in the file must equal the ticket's; zero or a negative one counts as missing
    // and is filled in.
    if (*existing.org != org)
      return base::fail("config.json says organisation " + std::to_string(*existing.org) + ", the ticket is for " +
                        std::to_string(org));
  } else {
    filled.push_back("org");
  }
  c.org = org;
  // An empty list is filled like a missing one here, whereas Config::parse leaves it empty and
  // refuses it.
  if (existing.gateways && !existing.gateways->empty()) {
    c.gateways = *existing.gateways;
  } else {
    c.gateways = default_gateways();
    filled.push_back("gateways");
  }
  if (existing.gateway_pins && !existing.gateway_pins->empty()) {
    c.gateway_pins = *existing.gateway_pins;
  } else if (builtin.empty()) {
    return base::fail(
        "this build has no built-in gateway key (OD_TUNNEL_GATEWAY_PINS) and config.json has no gateway_pins");
  } else {
    c.gateway_pins = builtin;
    filled.push_back("gateway_pins");
  }
  std::vector<Target> base_list = existing.targets ? *existing.targets : std::vector<Target>{};
  auto merged = merge_targets(base_list, extra);
  if (!merged) return std::unexpected(merged.error());
  // Compared with the original list because extra may hold only mappings that were already there,
  // and then nothing was filled.
  if (*merged != base_list) filled.push_back("targets");
  c.targets = std::move(*merged);
  c.update_feed = existing.update_feed ? *existing.update_feed : std::string();
  if (auto st = c.validate(); !st) return std::unexpected(st.error());
  return std::pair{std::move(c), std::move(filled)};
}

}  // namespace config

namespace dpapi {

// Writes a temporary file in full, flushes it and renames it over the target. Until the rename
// succeeds the old content stays in place.
Status write_private(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::fail(path.parent_path().string() + ": " + ec.message());
  }
  fs::path tmp = path;
  // config.json is written through config.tmp in the same folder; rename replaces atomically only
  // within one filesystem.
  tmp.replace_extension("tmp");
  // Clears a leftover of an interrupted run, which would make O_EXCL fail below. O_EXCL also
  // ensures that the file opened is newly created.
  fs::remove(tmp, ec);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return base::fail(tmp.string() + ": " + std::strerror(errno));
  // The umask must not take the group's read right away.
  (void)::fchmod(fd, 0640);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A write interrupted by a signal is repeated from the same offset; a short write advances off
    // and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return base::fail(tmp.string() + ": " + std::strerror(e));
    }
    off += size_t(n);
  }
  // The flush comes before the rename so that after a crash the final name does not point to data
  // that never reached the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(tmp.string() + ": " + std::strerror(e));
  }
  if (::close(fd) != 0) return base::fail(tmp.string() + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::fail(path.string() + ": " + std::strerror(errno));
  return base::ok();
}

}  // namespace dpapi
