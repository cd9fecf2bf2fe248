// The STUN server list and the local address probe: the part of the STUN queries
// (stun_query_impl.hpp) that needs no async runtime types, for callers that only set them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace p2p {

inline constexpr std::chrono::milliseconds kStunWait{1200};

// The four STUN servers ("host:port"), tried in this order: the relay's, then three public ones.
std::vector<std::string> stun_servers();
// Replaces the list (tests point it at loopback servers); an empty list restores the built-in one.
void set_stun_servers(std::vector<std::string> servers);

// The local address the PC uses for outgoing traffic; none without a route.
std::optional<std::string> local_ip();
// Makes local_ip give `ip` (tests point it at 127.0.0.1); none restores the real probe.
// While it is set, loopback candidates may be offered.
void set_local_ip_override(std::optional<std::string> ip);
bool local_ip_overridden();

// The NAT report (see nat_report) run on a runtime of its own.
std::string run_nat_report(std::chrono::milliseconds wait = kStunWait);

}  // namespace p2p
