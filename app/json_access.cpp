/*
 * Reads fields out of untyped JSON, checks relay replies and supplies the settings of in-meeting
 * control. The accessors go through member, which yields null for a missing key or a non-object,
 * and each turns that into its own default. relay_json_call dumps the body, hands it to the
 * supplied call and passes the answer to check_relay_reply, which decides between a value and an
 * error text. The only state shared between calls is the atomic g_rtc_override.
 */
#include "app/json_access.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace main {
namespace {

// The pointer leads into value and lasts only while value is neither changed nor destroyed.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// In milliseconds; 0 means no override. Relaxed order is enough, as no other data is published
// with it.
std::atomic<uint64_t> g_rtc_override{0};

// Shortest text that reads back to the same double; whole values keep ".0".
std::string float_text(double d) {
  char buf[64];
  // to_chars picks the shorter of plain and exponent form: 2.0 gives 2, completed to 2.0 below,
  // while 100000.0 gives 1e+05 and stays so.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return {};
  std::string s(buf, p);
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

uint64_t json_u64(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m) return 0;
  // This test comes first because is_number_integer is also true for unsigned values; 2^63 read as
  // int64_t would turn negative and give 0.
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer()) {
    int64_t v = m->get<int64_t>();
    return v < 0 ? 0 : uint64_t(v);
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    // The bound is 2^64. Converting a double that large to uint64_t is undefined, so it is
    // clamped; below the bound the fraction is cut, 2.9 giving 2.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(d);
  }
  if (m->is_string()) return parse_u64(m->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::string json_text(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m) return {};
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number_unsigned()) return std::to_string(m->get<uint64_t>());
  if (m->is_number_integer()) return std::to_string(m->get<int64_t>());
  if (m->is_number_float()) return float_text(m->get<double>());
  return {};
}

std::string json_string(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The references point into value, which must outlive the result, so do not pass a temporary.
std::vector<std::reference_wrapper<const Json>> json_array(const Json& value, std::string_view key) {
  std::vector<std::reference_wrapper<const Json>> out;
  const Json* m = member(value, key);
  if (!m || !m->is_array()) return out;
  out.reserve(m->size());
  for (const auto& e : *m) out.emplace_back(e);
  return out;
}

std::vector<std::string> json_string_list(const Json& value, std::string_view key) {
  std::vector<std::string> out;
  const Json* m = member(value, key);
  if (!m || !m->is_array()) return out;
  for (const auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<bool> json_online(const Json& value) {
  const Json* m = member(value, "online");
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c < 0x20 ? ' ' : ch;
    }
  }
  return out;
}

Result<Json> check_relay_reply(int status, std::string_view body) {
  Json reply = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  // An unreadable body becomes null. With status 200 that still counts as success, and the
  // accessors then give their defaults.
  if (reply.is_discarded()) reply = nullptr;
  const Json* ok = member(reply, "ok");
  const bool refused = ok && ok->is_boolean() && !ok->get<bool>();
  if (status == 200 && !refused) return reply;
  if (status == 401) return base::fail(std::string(i18n::tr_literal("nicht angemeldet")));
  // A 200 reply with ok false gets here too; without an error text it is reported as HTTP 200.
  if (const Json* e = member(reply, "error"); e && e->is_string() && !e->get_ref<const std::string&>().empty())
    return base::fail(e->get<std::string>());
  return base::fail(i18n::tr_fmt("HTTP {}", status));
}

Result<Json> relay_json_call(const RelayApiCall& call, std::string_view relay_url, std::string_view path,
                             std::string_view token, const Json* body) {
  std::optional<std::string> text;
  if (body) {
    try {
      text = body->dump();
    } catch (const std::exception& e) {  // a string that is not UTF-8
      return base::fail(std::string("request body: ") + e.what());
    }
  }
  auto reply = call(relay_url, path, token, text);
  if (!reply) return base::fail(reply.error());
  return check_relay_reply(reply->status, reply->body);
}

bool is_session_message(const Json& value) {
  const Json* t = member(value, "t");
  if (!t || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s == "ende" || s == "ready" || s == "status" || s == "ticket" || s == "Clipboard";
}

void set_rtc_picture_override(uint64_t ms) { g_rtc_override.store(ms, std::memory_order_relaxed); }

std::chrono::milliseconds rtc_picture_interval() {
  using ms = std::chrono::milliseconds;
  constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<ms::rep>::max());
  // Values beyond the signed range are capped, since the conversion would make them negative.
  if (uint64_t o = g_rtc_override.load(std::memory_order_relaxed); o != 0) return ms(ms::rep(std::min(o, kMaxMs)));
  if (auto v = base::env("VN_RTC_PICTURE_MS"); v && base::is_valid_utf8(*v)) {
    // Unlike the override, a 0 here is taken as it is and gives 0 ms; text that is not a number
    // falls through to 15 s.
    if (auto n = parse_u64(*v)) return ms(ms::rep(std::min(*n, kMaxMs)));
  }
  return std::chrono::seconds(15);
}

bool rtc_controller_enabled() {
  auto v = base::env("VN_RTC_CONTROLLER");
  return !(v && *v == "0");
}

}  // namespace main
