// The endpoint's socket and address conversions; Boost.Asio inside, so only the
// net/ sources of the direct path include this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/p2p_endpoint.hpp"

namespace p2p {

struct P2pEndpoint::Net {
  explicit Net(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::udp::socket socket;
};

boost::asio::ip::udp::endpoint to_endpoint(const PeerAddr& a);
PeerAddr from_endpoint(const boost::asio::ip::udp::endpoint& e);

}  // namespace p2p
