// od-relay's --stun option: parsed out of the command line, and the running relay
// answers STUN Binding requests on that UDP address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/stun_query_impl.hpp"
#include "relay/options.hpp"
#include "relay_process.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

// take_stun_option edits argv in place and lowers argc. In the third case the last value wins:
// "b:2" is returned and argc drops from 5 to 1. A --stun with no value after it is an error, not
// an absent option.
TEST(StunOption, TakenOutOfTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stun;
    std::vector<std::string> rest;
    bool ok = true;
  } cases[] = {
      {{"od-relay", "--listen", "x:1"}, std::nullopt, {"od-relay", "--listen", "x:1"}},
      {{"od-relay", "--stun", "127.0.0.1:3478", "--insecure"}, "127.0.0.1:3478", {"od-relay", "--insecure"}},
      {{"od-relay", "--stun", "a:1", "--stun", "b:2"}, "b:2", {"od-relay"}},
      {{"od-relay", "--insecure", "--stun"}, std::nullopt, {}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    // main() gets an argv that ends in a null pointer; the last check makes sure this still holds
    // at the new argc.
    argv.push_back(nullptr);
    int argc = int(c.args.size());
    auto r = relay::take_stun_option(argc, argv.data());
    ASSERT_EQ(bool(r), c.ok);
    if (!r) continue;
    EXPECT_EQ(*r, c.stun);
    std::vector<std::string> rest(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(argv[argc], nullptr);
  }
}

uint16_t free_udp_port() {
  return testsupport::free_loopback_port(SOCK_DGRAM);
}

TEST(StunOption, RunningRelayAnswersBindingRequests) {
  // The port is picked beforehand because RelayProcess reads back only the relay's WebSocket port,
  // not the UDP one.
  std::string stun = "127.0.0.1:" + std::to_string(free_udp_port());
  testing_relay::RelayProcess relay({"--insecure", "--stun", stun});

  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  // Nothing rewrites addresses on loopback, so the answer must name this very port.
  auto mine = socket.local_endpoint().port();
  auto fut = boost::asio::co_spawn(io, p2p::stun_query(socket, stun), boost::asio::use_future);
  // Returns once the coroutine has finished, so fut.get() has its result ready and does not block.
  io.run();
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text(), "127.0.0.1:" + std::to_string(mine));
}

}  // namespace
