// The relay's Ed25519 public keys, as settings with built-in defaults (64 hex digits):
//   organisation tickets: set_org_ticket_key(), else VN_ORG_TICKET_KEY, else kDefaultOrgTicketKey
//   tunnel releases:      set_tunnel_release_key(), else VN_TUNNEL_RELEASE_KEY, else kDefaultTunnelReleaseKey
// A relay of one's own (od-relay) publishes its keys; point the program at them with
// the variables or the setters (tests do the same with keys of their own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::string_view kDefaultOrgTicketKey =
    "f5d5afa003436b2dc3039cb735aaaeba560458db0556d8d971840aeaf4b7ac89";
inline constexpr std::string_view kDefaultTunnelReleaseKey =
    "6e5863b54dcbec9f908a594fb4b3f712828a13a4ae8c5bb8fcd25e769c2e1f85";

std::string org_ticket_key_hex();
std::string tunnel_release_key_hex();
// nullopt returns to the environment and the default.
void set_org_ticket_key(std::optional<std::string> hex);
void set_tunnel_release_key(std::optional<std::string> hex);

}  // namespace crypto
