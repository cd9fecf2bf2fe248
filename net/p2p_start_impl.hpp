// Gathering a side's own candidates (async; Boost.Asio types, net/ and tests only).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "net/p2p_endpoint.hpp"

namespace p2p {

// The local candidate (local address, socket port), then the first STUN answer
// when it differs. Runs before the receive task: it reads the endpoint's socket.
// Loopback addresses are offered only while a test has pointed local_ip at one.
boost::asio::awaitable<std::vector<std::string>> gather_candidates(P2pEndpoint& ep);

}  // namespace p2p
