// The agent's handling of inbound streams, with a real multiplexed connection
// and real local TCP targets.
#include <gtest/gtest.h>

#include "tests/tunnel/mux_pair.hpp"
#include "tunnel/config/agent_stream_asio.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using tunneltest::read_stream;

// Gateway end and agent end of one multiplexed connection: the tests open streams at the gateway,
// and the agent passes each one to handle_stream. What a stream leaves behind can be read from
// last_ping, debug and warn.
struct AgentFixture : tunneltest::MuxPair {
  base::ManualClock clock;
  std::shared_ptr<agent::Ctx> ctx;
  std::shared_ptr<base::Clock::time_point> last_ping = std::make_shared<base::Clock::time_point>();
  std::vector<std::string> debug, warn;
  uint16_t closed_port = 0;

  AgentFixture() {
    // A port nobody listens on: bind, note, close.
    {
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
      // a later connect to that port is refused.
      tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed_port = a.local_endpoint().port();
    }
    const uint16_t echo_port = local.local_endpoint().port();
    // One id for each outcome: 1 reaches the echo service, 2 is mapped but refuses the connection,
    // 3 is mapped to a port that the list applied below contradicts.
    config::PortMap map{{1, {"127.0.0.1", echo_port}}, {2, {"127.0.0.1", closed_port}}, {3, {"127.0.0.1", 9}}};
    // Every call gets a new, empty report that is dropped afterwards, so nothing written to it
    // carries over to the next call.
    ctx = std::make_shared<agent::Ctx>("gw", map, [](const auto& f) {
      std::optional<agent::PortsReport> r;
      f(r);
    });
    ctx->apply({{1, echo_port}, {2, closed_port}, {3, 10}});  // 3: target port mismatch
    service = tunneltest::echo;
    // Builds new shared data for each stream around the same ctx, last_ping and log vectors, so a
    // later stream sees what an earlier one changed. The 300 ms is the limit that the
    // incomplete-request test runs into.
    on_stream = [this](uint32_t id) -> awaitable<void> {
      agent::StreamShared sh{ctx, last_ping, &clock, {std::chrono::milliseconds(300), std::chrono::milliseconds(5000)},
                             [this](const std::string& l) { debug.push_back(l); },
                             [this](const std::string& l) { warn.push_back(l); }};
      co_await agent::handle_stream(agent, id, sh);
    };
  }

  // Opens a stream, writes `request` (then `after`, then FIN), returns all the agent sent back.
  std::optional<std::string> exchange(const base::Bytes& request, const std::string& after = "", bool fin = true) {
    // Stays empty until the agent ends the stream. An empty string therefore means "closed without
    // a reply", while nullopt means the end never came.
    std::optional<std::string> got;
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
      uint32_t id = *gateway->open();
      mux::StreamRef<tcp::socket> ref(gateway, id);
      co_await gateway->write_all(id, request);
      if (!after.empty()) co_await gateway->write_all(id, base::as_bytes(after));
      // Without the FIN the agent sees silence instead of an end of stream, and only its own time
      // limit can finish the request.
      if (fin) gateway->close_write(id);
      got = co_await read_stream(gateway, id);
    }, asio::detached);
    if (!run_until([&] { return got.has_value(); })) return std::nullopt;
    return got;
  }
};

TEST(TunnelAgentStream, RequestsAreAnsweredByKind) {
  struct Case {
    std::string name;
    base::Bytes request;
    std::string after;
    std::string reply;
    std::string warn;
  };
  // Replies that contain a zero byte need an explicit length, as a plain literal would stop there:
  // 12 is one zero byte plus the 11 of "first bytes". In the ping case the two 0xff bytes are not
  // sent back, so 11 bytes in give 9 out.
  const std::vector<Case> cases = {
      {"ping, value ignored", {2, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8}, "", std::string("\x02\x01\x02\x03\x04\x05\x06\x07\x08", 9), ""},
      {"unknown kind", {7, 0, 1}, "", "\x03", ""},
      {"list too long", {3, 0x02, 0x01}, "", "\x03", ""},
      {"duplicate port id", {3, 0, 2, 0, 5, 0, 80, 0, 5, 0, 81}, "", "\x03", ""},
      {"port not offered", {1, 0, 9}, "", "\x01", "agent: gateway asked for port id 9, not active (not offered and allowed locally)"},
      {"port dropped as mismatch", {1, 0, 3}, "", "\x01", "agent: gateway asked for port id 3, not active (not offered and allowed locally)"},
      {"local refuses", {1, 0, 2}, "", "\x02", "connect failed"},
      {"open carries the connection's bytes", {1, 0, 1}, "first bytes", std::string("\0first bytes", 12), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so warnings and debug lines can be counted from zero.
    AgentFixture f;
    auto got = f.exchange(c.request, c.after);
    ASSERT_TRUE(got) << "no end of stream";
    EXPECT_EQ(*got, c.reply);
    if (c.warn.empty()) {
      EXPECT_TRUE(f.warn.empty()) << f.warn[0];
    } else {
      ASSERT_EQ(f.warn.size(), 1u);
      // A substring is enough, since the connect failure goes on with the system's own error text.
      EXPECT_NE(f.warn[0].find(c.warn), std::string::npos) << f.warn[0];
    }
    if (c.name.starts_with("ping")) {
      EXPECT_EQ(*f.last_ping, f.clock.now());
    }
    if (c.name == "local refuses") {
      // The closed port differs from run to run, so the expected start of the line is put together
      // here.
      const std::string want = "agent: port 2 -> 127.0.0.1:" + std::to_string(f.closed_port) + ": connect failed: ";
      EXPECT_EQ(f.warn[0].substr(0, want.size()), want);
    }
    if (c.name.starts_with("open")) {
      // The closing debug line may be written after the gateway has read the end of the stream, so
      // wait for it before indexing.
      ASSERT_TRUE(f.run_until([&] { return !f.debug.empty(); }));
      EXPECT_EQ(f.debug[0], "agent: port 1 done: Closed");
    }
  }
}

TEST(TunnelAgentStream, PortListUpdateIsAppliedAndAcknowledged) {
  AgentFixture f;
  // Port 1 has to be active first, or the failed lookup further down would prove nothing.
  ASSERT_TRUE(f.ctx->lookup(1));
  auto got = f.exchange({3, 0, 0});  // an empty list: nothing stays reachable
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("\0", 1));
  EXPECT_FALSE(f.ctx->lookup(1));
  // A second stream on the same connection: the emptied list outlives the stream that brought it,
  // and port 1 is now answered like a port that was not offered.
  auto refused = f.exchange({1, 0, 1});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "\x01");
}

TEST(TunnelAgentStream, IncompleteRequestIsDroppedWithoutReply) {
  AgentFixture f;
  auto got = f.exchange({1, 0}, "", /*fin=*/false);  // two bytes, then silence
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  ASSERT_EQ(f.debug.size(), 1u);
  EXPECT_EQ(f.debug[0], "agent: bad stream: no complete request within 300 ms");
  EXPECT_TRUE(f.warn.empty());
}

}  // namespace
