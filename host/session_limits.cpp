/*
 * Reads and cleans the small values a host session takes from its surroundings: numeric
 * environment variables, text fields of a JSON message and captured monitor names. Both
 * environment readers go through parse_decimal and use a default for whatever it rejects, so a
 * mistyped setting behaves like a missing one. JSON text passes one filter that drops control
 * characters and limits the length.
 */
#include "host/session_limits.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/text_format.hpp"

namespace hostside {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The limit counts kept code points, not bytes or dropped controls: with max 3, "a", a newline and
// "bcd" give "abc".
std::string first_chars_without_controls(std::string_view s, size_t max) {
  std::string out;
  size_t kept = 0;
  for (char32_t c : base::utf8_decode(s)) {
    if (kept == max) break;
    if (is_control(c)) continue;
    base::utf8_append(out, c);
    ++kept;
  }
  return out;
}

std::string text_field(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return first_chars_without_controls(it->get_ref<const std::string&>(), 64);
}

}  // namespace

std::optional<uint64_t> parse_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that v * 10 + d cannot wrap. After 1844674407370955161 a digit
    // 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint32_t max_sessions() {
  const char* v = std::getenv("VN_MAX_SESSIONS");
  if (!v) return 5;
  auto n = parse_decimal(v);
  // Out of range means the default, not the nearest bound: 21 gives 5, not 20.
  if (!n || *n < 1 || *n > 20) return 5;
  return static_cast<uint32_t>(*n);
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  auto n = parse_decimal(v);
  // Zero counts as unset, so it cannot be chosen through the environment.
  if (!n || *n == 0) return fallback;
  return *n;
}

std::string peer_address(const nlohmann::json& incoming) {
  std::string ip = text_field(incoming, "client_ip");
  if (!ip.empty()) return ip;
  return text_field(incoming, "from");
}

std::string clean_peer_name(std::string_view identity_label) { return clean_text(identity_label); }

std::vector<proto::MonitorInfo> monitor_choices(const std::vector<CapturedMonitor>& monitors) {
  std::vector<proto::MonitorInfo> out;
  for (size_t i = 0; i < monitors.size(); ++i) {
    proto::MonitorInfo m;
    m.name = std::string(base::trim(monitors[i].name));
    // Trimming only decides whether the name is blank; any other name keeps its spaces. A blank
    // second monitor becomes "Bildschirm 2".
    if (m.name.empty()) m.name = base::fmt("Bildschirm {}", i + 1);
    else m.name = monitors[i].name;
    m.w = monitors[i].w;
    m.h = monitors[i].h;
    m.primary = monitors[i].primary;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace hostside


