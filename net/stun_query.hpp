// STUN queries on a UDP socket of the async runtime, the server list, the local
// address probe and the NAT behaviour report. Async interface: Boost.Asio types
// appear here, so only net/ sources and diagnostics include this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/stun.hpp"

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

// One Binding query to `server` ("host:port") on `socket`; the public address the server saw.
boost::asio::awaitable<Result<Ipv4Address>> stun_query(boost::asio::ip::udp::socket& socket, std::string server,
                                                      std::chrono::milliseconds wait = kStunWait);

// The NAT report: local address, port, each server's view and the verdict.
boost::asio::awaitable<std::string> nat_report(std::chrono::milliseconds wait = kStunWait);
// Runs the report on a runtime of its own.
std::string run_nat_report(std::chrono::milliseconds wait = kStunWait);

}  // namespace p2p
