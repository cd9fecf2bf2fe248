// The agent's connect step against a small TLS gateway on loopback, and a stream
// carried through it to a local echo service.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "tests/tunnel/mux_pair.hpp"
#include "tunnel/config/agent_stream_asio.hpp"
#include "tunnel/proto/connect_asio.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

pin::Identity make_identity() {
  auto g = pin::Identity::generate("test");
  if (!g) throw std::runtime_error(g.error().text());
  return g->identity;
}

// The gateway's side, just enough of it: TLS with a client certificate, the answer, then yamux.
struct TestGateway {
  asio::io_context& ioc;
  pin::Identity id = make_identity();
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  enum class Mode { Serve, NoTls, Disabled } mode = Mode::Serve;
  std::vector<ports::PortEntry> offer;
  std::shared_ptr<agent::TlsConn> conn;

  explicit TestGateway(asio::io_context& io) : ioc(io) {
    SSL_CTX_use_certificate_ASN1(ctx.native_handle(), int(id.cert_der.size()), id.cert_der.data());
    const unsigned char* kp = id.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, long(id.key_der.size()));
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
    EVP_PKEY_free(key);
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    ctx.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    asio::co_spawn(ioc, serve(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  awaitable<void> serve() {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    if (mode == Mode::NoTls) {
      held.emplace(std::move(sock));  // accepts, then says nothing
      co_return;
    }
    agent::TlsStream tls(std::move(sock), ctx);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) co_return;
    auto hello = co_await agent::detail::replay(tls, [](proto::Stream& s) { return handshake::read_hello(s); });
    if (!hello) co_return;
    base::Bytes answer;
    const auto a = handshake::encode_answer(mode == Mode::Disabled ? handshake::kDeviceDisabled : handshake::kAccepted, 2);
    answer.assign(a.begin(), a.end());
    if (mode == Mode::Serve) {
      const auto list = ports::encode(offer);
      answer.insert(answer.end(), list.begin(), list.end());
    }
    co_await asio::async_write(tls, asio::buffer(answer), asio::as_tuple(use_awaitable));
    if (mode != Mode::Serve) co_return;
    conn = std::make_shared<agent::TlsConn>(std::move(tls), yamux::Role::Client);
    asio::co_spawn(ioc, conn->run(), asio::detached);
  }
  std::optional<tcp::socket> held;
};

struct Loop {
  asio::io_context ioc;
  template <class T>
  std::optional<T> until_done(awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
    return out;
  }
};

TEST(TunnelAgentConnect, SessionCarriesAStreamToTheLocalService) {
  Loop r;
  TestGateway gw(r.ioc);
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
  ASSERT_TRUE(c && *c) << (c ? err(*c) : "no result");
  EXPECT_EQ((*c)->ports, gw.offer);
  auto conn = (*c)->conn;
  asio::co_spawn(r.ioc, conn->run(), asio::detached);

  base::ManualClock clock;
  auto ctx = std::make_shared<agent::Ctx>("gw", config::PortMap{{1, {"127.0.0.1", port}}}, [](const auto& f) {
    std::optional<agent::PortsReport> rep;
    f(rep);
  });
  ctx->apply((*c)->ports);
  asio::co_spawn(r.ioc, [&]() -> awaitable<void> {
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
    gw.conn->close_write(id);
    std::string out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await gw.conn->read_some(id, buf);
      if (!n || *n == 0) co_return out;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }());
  ASSERT_TRUE(got);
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
    auto cfg = tls::client_config(device, {c.pinned ? gw.id.fingerprint() : device.fingerprint()});
    ASSERT_TRUE(cfg);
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
  const std::vector<Case> cases = {
      {Error("tlsv1 alert access denied (SSL routines)").with_context("TLS"), true},
      {Error("received fatal alert: AccessDenied"), true},
      {Error("certificate verify failed (SSL routines)").with_context("TLS"), false},
      {Error("Connection refused").with_context("connect"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::is_auth_rejection(c.e), c.want) << c.e.text();
}

}  // namespace
