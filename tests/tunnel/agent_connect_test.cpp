// The agent's connect step against a small TLS gateway on loopback, and a stream
// carried through it to a local echo service.
#include <gtest/gtest.h>

#include "tests/tunnel/mux_pair.hpp"
#include "tests/tunnel/test_gateway.hpp"
#include "tunnel/config/agent_stream_asio.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Gives a text for either outcome, so a result that succeeded against expectation fails a prefix
// check readably and `error()` is not called on a value.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

using tunneltest::make_identity;
using tunneltest::TestGateway;

// Runs the gateway, the agent and the local service of a test on the calling thread. They make
// progress only while `until_done` is driving `ioc`; between two calls nothing moves.
struct Loop {
  asio::io_context ioc;
  template <class T>
  std::optional<T> until_done(awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
    // Ends a hung operation: the loop runs in slices of at most 100 ms, so the deadline is looked
    // at even when no handler is ready, and the caller then gets an empty optional.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
    return out;
  }
};

TEST(TunnelAgentConnect, SessionCarriesAStreamToTheLocalService) {
  Loop r;
  TestGateway gw(r.ioc);
  // Port 0 lets the system choose a free port. It is read back below and goes into both the
  // gateway's offer and the agent's port map, which must agree for the stream to get through.
  tcp::acceptor local(r.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = local.local_endpoint().port();
  asio::co_spawn(r.ioc, [&]() -> awaitable<void> {
    auto [ec, s] = co_await local.async_accept(asio::as_tuple(use_awaitable));
    if (!ec) co_await tunneltest::echo(std::move(s));
  }, asio::detached);
  gw.offer = {{1, port}};
  const pin::Identity device = make_identity();
  auto cfg = tls::client_config(device, {gw.id.fingerprint()});
  ASSERT_TRUE(cfg) << err(cfg);

  auto c = r.until_done(agent::connect(r.ioc.get_executor(), *cfg, gw.address()));
  // Two layers: an empty outer optional means that the time ran out, the inner result is what
  // `connect` itself returned.
  ASSERT_TRUE(c && *c) << (c ? err(*c) : "no result");
  EXPECT_EQ((*c)->ports, gw.offer);
  EXPECT_EQ(gw.device_pin, device.fingerprint());  // the gateway got the device certificate
  EXPECT_EQ(gw.alpn, "od-tunnel/1");
  auto conn = (*c)->conn;
  // `connect` hands over a session that is set up but not yet running; without `run` in the
  // background no stream data would move.
  asio::co_spawn(r.ioc, conn->run(), asio::detached);

  base::ManualClock clock;
  // The callback receives the port reports. This test has no use for them and gives `f` an empty
  // optional to work on.
  auto ctx = std::make_shared<agent::Ctx>("gw", config::PortMap{{1, {"127.0.0.1", port}}}, [](const auto& f) {
    std::optional<agent::PortsReport> rep;
    f(rep);
  });
  ctx->apply((*c)->ports);
  asio::co_spawn(r.ioc, [&]() -> awaitable<void> {
    // Each accepted stream gets its own coroutine, so a long one does not hold up the next
    // `accept`.
    while (auto id = co_await conn->accept())
      asio::co_spawn(r.ioc, agent::handle_stream(conn, *id, {ctx, std::make_shared<base::Clock::time_point>(), &clock, {}, {}, {}}),
                     asio::detached);
  }, asio::detached);

  auto got = r.until_done([&]() -> awaitable<std::string> {
    while (!gw.conn) co_await asio::steady_timer(r.ioc, std::chrono::milliseconds(10)).async_wait(use_awaitable);
    uint32_t id = *gw.conn->open();
    mux::StreamRef<agent::TlsStream> ref(gw.conn, id);
    const base::Bytes open{1, 0, 1};
    co_await gw.conn->write_all(id, open);
    co_await gw.conn->write_all(id, base::as_bytes("through the tunnel"));
    // Closes just the sending half. The echo service can then see the end of its input and finish,
    // which ends the read loop below.
    gw.conn->close_write(id);
    std::string out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await gw.conn->read_some(id, buf);
      // An error and a normal end both return what has arrived so far; a stream cut short shows up
      // in the comparison.
      if (!n || *n == 0) co_return out;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }());
  ASSERT_TRUE(got);
  // One zero byte comes back ahead of the 18 echoed characters, hence 19. The length has to be
  // given, as a plain literal would stop at the leading zero and compare as empty.
  EXPECT_EQ(*got, std::string("\0through the tunnel", 19));
}

TEST(TunnelAgentConnect, FailuresCarryTheirStep) {
  struct Case {
    std::string name;
    TestGateway::Mode mode;
    bool pinned;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"key not pinned", TestGateway::Mode::Serve, false, "TLS: certificate verify failed"},
      {"gateway never speaks TLS", TestGateway::Mode::NoTls, true, "TLS timeout"},
      {"device switched off", TestGateway::Mode::Disabled, true, "handshake: device disabled on gateway"},
  };
  const pin::Identity device = make_identity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop r;
    TestGateway gw(r.ioc);
    gw.mode = c.mode;
    // The unpinned case pins the device's own fingerprint, a well-formed pin that the gateway's
    // certificate cannot match.
    auto cfg = tls::client_config(device, {c.pinned ? gw.id.fingerprint() : device.fingerprint()});
    ASSERT_TRUE(cfg);
    // The short limit lets the gateway that stays silent fail after 400 ms, long before the 60 s
    // of `until_done`.
    auto out = r.until_done(agent::connect(r.ioc.get_executor(), *cfg, gw.address(), {std::chrono::milliseconds(400)}));
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(err(*out).substr(0, c.prefix.size()), c.prefix) << err(*out);
    EXPECT_FALSE(agent::is_auth_rejection(out->error()));
  }
  // Nothing listening.
  Loop r;
  uint16_t closed;
  {
    // Borrows a free port and closes it again at the end of the scope, so that the connect below
    // meets a port nobody listens on.
    tcp::acceptor a(r.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  auto cfg = tls::client_config(device, {});
  auto out = r.until_done(agent::connect(r.ioc.get_executor(), *cfg, "127.0.0.1:" + std::to_string(closed)));
  ASSERT_TRUE(out);
  EXPECT_EQ(err(*out).substr(0, 9), "connect: ") << err(*out);
}

TEST(TunnelAgentConnect, AuthRejectionIsTheAccessDeniedAlert) {
  struct Case {
    Error e;
    bool want;
  };
  // Both spellings of the alert count, with or without a context in front. A failed certificate
  // check is this side's own refusal and a refused connection never got to TLS, so neither counts.
  const std::vector<Case> cases = {
      {Error("tlsv1 alert access denied (SSL routines)").with_context("TLS"), true},
      {Error("received fatal alert: AccessDenied"), true},
      {Error("certificate verify failed (SSL routines)").with_context("TLS"), false},
      {Error("Connection refused").with_context("connect"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::is_auth_rejection(c.e), c.want) << c.e.text();
}

}  // namespace
