// One connection to a gateway: TCP, TLS with pinned keys, the gateway
// handshake, then the multiplexer in the server role. Include only from .cpp files.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <string>

#include "tunnel/proto/handshake.hpp"
#include "tunnel/proto/mux_asio.hpp"
#include "tunnel/proto/stream_request.hpp"
#include "tunnel/proto/tls.hpp"

namespace agent {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using TlsConn = mux::Conn<TlsStream>;

struct ConnectLimits {
  std::chrono::milliseconds connect{10'000};    // TCP, and separately the TLS handshake
  std::chrono::milliseconds handshake{10'000};  // the gateway handshake
};

struct Connected {
  std::shared_ptr<TlsConn> conn;  // not yet running
  std::vector<ports::PortEntry> ports;
};

namespace detail {

// Closes the socket when the limit passes first; says whether it did.
struct Deadline {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  template <class Socket>
  Deadline(Socket& sock, std::chrono::milliseconds limit)
      : timer(std::make_shared<asio::steady_timer>(sock.get_executor(), limit)) {
    timer->async_wait([&sock, fired = fired](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }
  ~Deadline() { timer->cancel(); }
};

// Runs a blocking-style exchange (fn over a proto::Stream) on an async stream:
// each attempt replays what arrived, its new writes go out, then the missing bytes are read.
template <class S, class F>
auto replay(S& s, F fn) -> asio::awaitable<decltype(fn(std::declval<proto::Stream&>()))> {
  stream::Replay r;
  std::size_t sent = 0;
  for (;;) {
    r.rewind();
    auto out = fn(r);
    if (r.written.size() > sent) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(r.written.data() + sent, r.written.size() - sent),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::fail(Error(ec.message()).with_context("write"));
      sent = r.written.size();
    }
    if (r.missing == 0) co_return out;
    const std::size_t have = r.have.size();
    r.have.resize(have + r.missing);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(r.have.data() + have, r.missing), asio::as_tuple(asio::use_awaitable));
    r.have.resize(have + n);
    if (ec == asio::error::eof) co_return base::fail("read: end of stream");
    // In TLS 1.3 the gateway's refusal of our certificate arrives at this first read.
    if (ec && ec.category() == asio::error::get_ssl_category()) co_return base::fail(Error(ec.message()).with_context("TLS"));
    if (ec) co_return base::fail(Error(ec.message()).with_context("read"));
  }
}

}  // namespace detail

template <class Ex>
asio::awaitable<Result<Connected>> connect(Ex ex, const tls::ClientConfig& cfg, std::string address,
                                           ConnectLimits limits = {}) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return base::fail(Error("no port in " + address).with_context("connect"));
  std::string host = address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);

  SSL_CTX_up_ref(cfg.native());
  asio::ssl::context ctx(cfg.native());
  TlsStream tls(ex, ctx);
  {
    detail::Deadline d(tls.next_layer(), limits.connect);
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, eps] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::fail(Error(rec.message()).with_context("connect"));
    auto [ec, ep] = co_await asio::async_connect(tls.next_layer(), eps, asio::as_tuple(asio::use_awaitable));
    if (*d.fired) co_return base::fail("connect timeout");
    if (ec) co_return base::fail(Error(ec.message()).with_context("connect"));
  }
  boost::system::error_code ignored;
  tls.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  // Keep-alive after 30 s of silence (interval and count are the system's); failures do not matter.
  tls.next_layer().set_option(asio::socket_base::keep_alive(true), ignored);
  {
    const int idle = 30;
    ::setsockopt(tls.next_layer().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  if (auto st = cfg.prepare(tls.native_handle()); !st) co_return std::unexpected(std::move(st.error()).with_context("TLS"));
  {
    detail::Deadline d(tls.next_layer(), limits.connect);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (*d.fired) co_return base::fail("TLS timeout");
    if (ec) co_return base::fail(Error(ec.message()).with_context("TLS"));
  }
  Result<handshake::Outcome> hs = base::fail("");
  {
    detail::Deadline d(tls.next_layer(), limits.handshake);
    hs = co_await detail::replay(tls, [](proto::Stream& s) { return handshake::client(s, 2, 2); });
    if (*d.fired) co_return base::fail("deadline has elapsed");
  }
  if (!hs) co_return std::unexpected(hs.error());
  if (!hs->ports) co_return base::fail("gateway sent no port list");
  co_return Connected{std::make_shared<TlsConn>(std::move(tls), yamux::Role::Server), std::move(*hs->ports)};
}

// The gateway refused this device (TLS alert access_denied).
inline bool is_auth_rejection(const Error& e) {
  const std::string t = e.text();
  return t.find("alert access denied") != std::string::npos ||
         t.find("received fatal alert: AccessDenied") != std::string::npos;
}

}  // namespace agent
