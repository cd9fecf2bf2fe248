// STUN queries on a UDP socket of the async runtime and the NAT behaviour report
// (the server list and the local address probe: stun_query.hpp). Async interface:
// Boost.Asio types appear here, so only net/ sources (and their tests) include this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>

#include "base/result.hpp"
#include "net/stun.hpp"
#include "net/stun_query.hpp"

namespace p2p {

// One Binding query to `server` ("host:port") on `socket`; the public address the server saw.
boost::asio::awaitable<Result<Ipv4Address>> stun_query(boost::asio::ip::udp::socket& socket, std::string server,
                                                      std::chrono::milliseconds wait = kStunWait);

// The NAT report: local address, port, each server's view and the verdict.
boost::asio::awaitable<std::string> nat_report(std::chrono::milliseconds wait = kStunWait);

}  // namespace p2p
