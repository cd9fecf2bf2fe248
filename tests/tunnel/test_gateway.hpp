// Just enough of a gateway for tests and benchmarks: TLS with a client
// certificate, the handshake answer with a port list, then yamux as client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "tunnel/proto/connect_asio.hpp"

namespace tunneltest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline pin::Identity make_identity() {
  auto g = pin::Identity::generate("test");
  if (!g) throw std::runtime_error(g.error().text());
  return g->identity;
}

// The gateway's side, just enough of it: TLS with a client certificate, the answer, then yamux.
struct TestGateway {
  asio::io_context& ioc;
  // Initialisation follows declaration order: cfg is built from id, and ctx from cfg.
  pin::Identity id = make_identity();
  tls::ServerConfig cfg = *tls::gateway_config(id);
  // The asio context takes over one reference and releases it when destroyed, so the count is
  // raised first and cfg keeps its own.
  asio::ssl::context ctx{(SSL_CTX_up_ref(cfg.native()), cfg.native())};
  // Port 0 lets the kernel pick a free port, which address() reads back.
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Read only after a connection is accepted, so a test can still set it once the gateway is
  // constructed.
  enum class Mode { Serve, NoTls, Disabled } mode = Mode::Serve;
  std::vector<ports::PortEntry> offer;
  std::shared_ptr<agent::TlsConn> conn;
  std::optional<pin::Fp> device_pin;
  std::string alpn;

  // The detached coroutine uses this object's members, so the gateway must outlive it. It accepts
  // a single connection.
  explicit TestGateway(asio::io_context& io) : ioc(io) { asio::co_spawn(ioc, serve(), asio::detached); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  asio::awaitable<void> serve() {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (mode == Mode::NoTls) {
      // Keeping the socket in a member holds the connection open; as a local it would close on
      // return and the client would see an end instead of silence.
      held.emplace(std::move(sock));  // accepts, then says nothing
      co_return;
    }
    agent::TlsStream tls(std::move(sock), ctx);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    if (auto p = tls::peer_pin(tls.native_handle())) device_pin = *p;
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &chosen, &chosen_len);
    alpn.assign(reinterpret_cast<const char*>(chosen), chosen_len);
    auto hello = co_await agent::detail::replay(tls, [](proto::Stream& s) { return handshake::read_hello(s); });
    if (!hello) co_return;
    base::Bytes answer;
    // A disabled device gets the bare answer without a port list, and the return below then drops
    // the connection.
    const auto a = handshake::encode_answer(mode == Mode::Disabled ? handshake::kDeviceDisabled : handshake::kAccepted, 2);
    answer.assign(a.begin(), a.end());
    if (mode == Mode::Serve) {
      const auto list = ports::encode(offer);
      answer.insert(answer.end(), list.begin(), list.end());
    }
    co_await asio::async_write(tls, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (mode != Mode::Serve) co_return;
    // The answer has to be written before this point, because the stream is moved into the yamux
    // connection. In the other modes conn stays null.
    conn = std::make_shared<agent::TlsConn>(std::move(tls), yamux::Role::Client);
    asio::co_spawn(ioc, conn->run(), asio::detached);
  }
  std::optional<tcp::socket> held;
};

}  // namespace tunneltest
