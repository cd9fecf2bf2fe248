/*
 * Converts relay messages between the RelayMsg variant and their JSON text, keeping no state
 * between calls. On the way out, build_relay_msg takes the tag from relay_kind, then a visitor
 * either returns a fixed template or fills a JSON object that dump serialises. On the way in,
 * parse_relay_msg checks size and nesting, parses, and picks the record by `t`, with small typed
 * readers supplying defaults. The tag strings in relay_kind and in the parser are written out
 * separately and must stay equal.
 */
#include "net/relay_msg.hpp"

#include "app/json_strict.hpp"
#include "base/digits.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace net {
namespace {

using nlohmann::json;

// Depends on T, so the static_assert in relay_kind fires only if its last branch is instantiated:
// a new RelayMsg alternative without a name there stops the build.
template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// Values the templates insert as they stand; anything else is escaped so the
// text stays valid JSON even when a caller hands in an unexpected value.
bool template_safe(std::string_view v) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is signed and fall
  // under the 0x20 test.
  for (unsigned char c : v)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return base::is_valid_utf8(v);
}

std::string json_quoted(std::string_view v) {
  if (template_safe(v)) return "\"" + std::string(v) + "\"";
  // With the replace handler invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  return json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing key and a value of another type both read as empty; opt_str keeps them apart from a
// real empty string.
std::string str_or_empty(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_str(const json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

bool bool_or(const json& o, const char* key, bool dflt) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : dflt;
}

}  // namespace

std::string_view relay_kind(const RelayMsg& m) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HostRegister>) return "host_register";
        else if constexpr (std::is_same_v<T, Registered>) return "registered";
        else if constexpr (std::is_same_v<T, Policy>) return "policy";
        else if constexpr (std::is_same_v<T, Incoming>) return "incoming";
        else if constexpr (std::is_same_v<T, SessionRefuse>) return "session_refuse";
        else if constexpr (std::is_same_v<T, Replaced>) return "replaced";
        else if constexpr (std::is_same_v<T, TunnelCheck>) return "tunnel_check";
        else if constexpr (std::is_same_v<T, PeerGone>) return "peer_gone";
        else if constexpr (std::is_same_v<T, ErrorMsg>) return "error";
        else if constexpr (std::is_same_v<T, Bye>) return "bye";
        else if constexpr (std::is_same_v<T, HostAttach>) return "host_attach";
        else if constexpr (std::is_same_v<T, Attached>) return "attached";
        else if constexpr (std::is_same_v<T, SessionInfo>) return "session_info";
        else if constexpr (std::is_same_v<T, Connect>) return "connect";
        else if constexpr (std::is_same_v<T, Paired>) return "paired";
        else static_assert(kAlwaysFalse<T>);
      },
      m);
}

std::string build_relay_msg(const RelayMsg& m) {
  json j = json::object();
  j["t"] = std::string(relay_kind(m));
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Returns its own text, so j goes unused here; the keys keep the order t, secret, name,
        // caps, where dump would sort them.
        if constexpr (std::is_same_v<T, HostRegister>) {
          std::string caps;
          // The comma precedes every entry but the first. Even an empty entry adds two quotes, so
          // caps.empty() holds only on the first pass: a and b give "a","b".
          for (const auto& c : v.caps) caps += (caps.empty() ? "" : ",") + json_quoted(c);
          return R"({"t":"host_register","secret":)" + json_quoted(v.secret) + R"(,"name":)" + json_quoted(v.name) +
                 R"(,"caps":[)" + caps + "]}";
        } else if constexpr (std::is_same_v<T, Registered>) {
          j["id"] = v.id;
        } else if constexpr (std::is_same_v<T, Policy>) {
          j["auto_allow"] = v.auto_allow;
          j["indicator"] = v.indicator;
          j["no_confirm"] = v.no_confirm;
        } else if constexpr (std::is_same_v<T, Incoming>) {
          j["sid"] = v.sid;
          if (v.tunnel) j["tunnel"] = true;
          if (v.client_ip) j["client_ip"] = *v.client_ip;
          if (v.from) j["from"] = *v.from;
          if (v.viewer) {
            json w = {{"verified", v.viewer->verified}, {"name", v.viewer->name}, {"email", v.viewer->email},
                      {"org_name", v.viewer->org_name}};
            if (v.viewer->org) w["org"] = *v.viewer->org;
            j["viewer"] = std::move(w);
          }
        } else if constexpr (std::is_same_v<T, SessionRefuse>) {
          j["sid"] = v.sid;
          j["reason"] = v.reason;
        } else if constexpr (std::is_same_v<T, PeerGone>) {
          if (v.reason) j["reason"] = *v.reason;
        } else if constexpr (std::is_same_v<T, ErrorMsg>) {
          j["msg"] = v.msg;
          if (v.reason) j["reason"] = *v.reason;
        } else if constexpr (std::is_same_v<T, Bye>) {
          if (!v.reason) return std::string(kViewerByeText);
          j["reason"] = *v.reason;
        } else if constexpr (std::is_same_v<T, HostAttach>) {
          j["secret"] = v.secret;
          j["sid"] = v.sid;
        } else if constexpr (std::is_same_v<T, SessionInfo>) {
          j["kind"] = v.kind;
          j["name"] = v.name;
        } else if constexpr (std::is_same_v<T, Connect>) {
          std::string id = base::digits_of(v.id);
          std::string token = v.token ? std::string(base::trim(*v.token)) : std::string();
          // A missing, empty or all-blank token ends here, and v.client is dropped with it. The id
          // holds only digits by now, so it needs no escaping.
          if (token.empty()) return R"({"t":"connect","id":")" + id + "\"}";
          j["id"] = id;
          j["token"] = token;
          j["client"] = v.client.value_or("app");
        }
        // Kinds without a branch above, such as Replaced or Paired, arrive with only `t` set:
        // {"t":"paired"}. A new kind with fields needs its own branch, and the compiler does not
        // ask for one here.
        return dump(j);
      },
      m);
}

std::optional<RelayMsg> parse_relay_msg(std::string_view text) {
  // Both checks come before the parse, so oversized or too deeply nested text never builds a JSON
  // tree. 65536 bytes still pass, 65537 do not.
  if (text.size() > kMaxRelayText || !main::json_nesting_ok(text, 8)) return std::nullopt;
  json o = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed text gives a discarded value instead of an exception; that is no object, so this one
  // test catches it along with arrays and bare numbers.
  if (!o.is_object()) return std::nullopt;
  auto t_it = o.find("t");
  if (t_it == o.end() || !t_it->is_string()) return std::nullopt;
  const std::string& t = t_it->get_ref<const std::string&>();

  if (t == "host_register") {
    HostRegister m{str_or_empty(o, "secret"), str_or_empty(o, "name"), {}};
    // A missing or non-array caps leaves the list empty, and non-string entries are skipped: ["a",
    // 5, "b"] yields a and b.
    if (auto c = o.find("caps"); c != o.end() && c->is_array())
      for (const auto& e : *c)
        if (e.is_string()) m.caps.push_back(e.get<std::string>());
    return m;
  }
  if (t == "registered") return Registered{str_or_empty(o, "id")};
  if (t == "policy") {
    auto a = o.find("auto_allow");
    // The one known kind refused over a field; the others fill in a default or leave an optional
    // unset.
    if (a == o.end() || !a->is_boolean()) return std::nullopt;
    return Policy{a->get<bool>(), bool_or(o, "indicator", true), bool_or(o, "no_confirm", false)};
  }
  if (t == "incoming") {
    Incoming m;
    m.sid = str_or_empty(o, "sid");
    m.tunnel = bool_or(o, "tunnel", false);
    m.client_ip = opt_str(o, "client_ip");
    m.from = opt_str(o, "from");
    if (auto w = o.find("viewer"); w != o.end() && w->is_object()) {
      ViewerInfo vi;
      vi.verified = bool_or(*w, "verified", false);
      vi.name = str_or_empty(*w, "name");
      vi.email = str_or_empty(*w, "email");
      vi.org_name = str_or_empty(*w, "org_name");
      // Integers only: 7 is taken, while 7.5 or "7" leaves org unset and the viewer is still kept.
      if (auto g = w->find("org"); g != w->end() && g->is_number_integer()) vi.org = g->get<int64_t>();
      m.viewer = std::move(vi);
    }
    return m;
  }
  if (t == "session_refuse") return SessionRefuse{str_or_empty(o, "sid"), str_or_empty(o, "reason")};
  if (t == "replaced") return Replaced{};
  if (t == "tunnel_check") return TunnelCheck{};
  if (t == "peer_gone") return PeerGone{opt_str(o, "reason")};
  if (t == "error") return ErrorMsg{opt_str(o, "msg").value_or("?"), opt_str(o, "reason")};
  if (t == "bye") return Bye{opt_str(o, "reason")};
  if (t == "host_attach") return HostAttach{str_or_empty(o, "secret"), str_or_empty(o, "sid")};
  if (t == "attached") return Attached{};
  if (t == "session_info") return SessionInfo{str_or_empty(o, "kind"), str_or_empty(o, "name")};
  if (t == "connect") return Connect{str_or_empty(o, "id"), opt_str(o, "token"), opt_str(o, "client")};
  if (t == "paired") return Paired{};
  return std::nullopt;
}

std::string host_register_text(std::string_view secret, std::string_view clean_name, bool multi) {
  HostRegister m{std::string(secret), std::string(clean_name), {"corvo_auto"}};
  if (multi) m.caps.push_back("multi");
  return build_relay_msg(m);
}

std::string connect_text(std::string_view partner_id, std::string_view token) {
  // The token is set even when empty; build_relay_msg then picks the token-less template. With a
  // token, the unset client goes out as "app".
  Connect c{std::string(partner_id), std::string(token), std::nullopt};
  return build_relay_msg(c);
}

}  // namespace net
