// The JSON text messages spoken on a relay WebSocket connection, one record per
// kind `t`. Text arriving from the network may be anything: parse_relay_msg
// drops what is not a well-formed message of a known kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net {

struct HostRegister {
  std::string secret;  // machine identity, 64 lower-case hex digits
  std::string name;    // cleaned display name
  std::vector<std::string> caps;
};
struct Registered {
  std::string id;  // empty when the relay sent no string
};
struct Policy {
  bool auto_allow = false;
  bool indicator = true;
  bool no_confirm = false;
};
struct ViewerInfo {
  bool verified = false;
  std::string name, email, org_name;
  std::optional<int64_t> org;
};
struct Incoming {
  std::string sid;
  bool tunnel = false;
  std::optional<ViewerInfo> viewer;
  std::optional<std::string> client_ip;
  std::optional<std::string> from;
};
struct SessionRefuse {
  std::string sid;
  std::string reason;  // "max_sessions"
};
struct Replaced {};
struct TunnelCheck {};
struct PeerGone {
  std::optional<std::string> reason;
};
struct ErrorMsg {
  std::string msg;                    // "?" when the relay sent none
  std::optional<std::string> reason;  // towards the viewer
};
struct Bye {
  std::optional<std::string> reason;  // "host_ended" from the host; none from the viewer
};
struct HostAttach {
  std::string secret;
  std::string sid;
};
struct Attached {};
struct SessionInfo {
  std::string kind;  // "meeting" or "remote"
  std::string name;
};
struct Connect {
  std::string id;                    // reduced to its decimal digits when built
  std::optional<std::string> token;  // trimmed; a blank token is left out
  std::optional<std::string> client; // "app" alongside a token
};
struct Paired {};

using RelayMsg = std::variant<HostRegister, Registered, Policy, Incoming, SessionRefuse, Replaced, TunnelCheck,
                              PeerGone, ErrorMsg, Bye, HostAttach, Attached, SessionInfo, Connect, Paired>;

// Longest text message either side parses; longer ones are dropped unread.
inline constexpr std::size_t kMaxRelayText = 64 * 1024;

// The kind name `t` of a message.
std::string_view relay_kind(const RelayMsg& m);

// The wire text: host_register, the token-less connect and the plain bye from
// their fixed templates, everything else as compact JSON with sorted keys.
std::string build_relay_msg(const RelayMsg& m);

// None for anything that is not a JSON object with a known string `t` (and for
// a policy without a boolean auto_allow). Unknown fields are ignored.
std::optional<RelayMsg> parse_relay_msg(std::string_view text);

// Convenience builders of the forms the program sends.
std::string host_register_text(std::string_view secret, std::string_view clean_name, bool multi);
std::string connect_text(std::string_view partner_id, std::string_view token);
inline constexpr std::string_view kViewerByeText = R"({"t":"bye"})";

}  // namespace net
