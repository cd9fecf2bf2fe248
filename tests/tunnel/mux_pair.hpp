// Two yamux connections over loopback TCP: the gateway role opens streams, the
// agent role serves them (by default: each one spliced to a local TCP service).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tunnel/proto/splice_asio.hpp"

namespace tunneltest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Conn = mux::Conn<tcp::socket>;
using asio::awaitable;
using asio::use_awaitable;

// Reads until the peer's end; the error (if any) ends it too.
inline awaitable<std::pair<std::string, boost::system::error_code>> read_all(tcp::socket& s) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Appending comes before the error check, so bytes that arrived with the final result are
    // kept; with none, n is 0.
    got.append(buf, n);
    if (ec) co_return std::pair{got, ec == asio::error::eof ? boost::system::error_code{} : ec};
  }
}

// Returns what arrived on a failure as well as at the stream's end, so a caller cannot tell the
// two apart. The shared pointer is taken by value and keeps the connection alive while the
// coroutine is suspended.
template <class C>
awaitable<std::string> read_stream(std::shared_ptr<C> c, uint32_t id) {
  std::string got;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto r = co_await c->read_some(id, buf);
    if (!r || *r == 0) co_return got;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

// Sends back what it reads, and closes its side after the peer's end.
inline awaitable<void> echo(tcp::socket s) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n) co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Only the sending side is shut down here; the socket itself closes when s is destroyed.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The constructor connects both ends and queues the coroutines, but they make no progress until
// run_until drives ioc on the calling thread. A test can therefore set service after construction,
// and must do so before the first local connection, since serve_local calls it unchecked. The
// coroutines hold this, so the object must stay where it is. ioc is declared first because the
// acceptor and connections must be destroyed before it.
struct MuxPair {
  asio::io_context ioc;
  std::shared_ptr<Conn> gateway, agent;
  std::optional<Status> agent_end, gateway_end;
  tcp::acceptor local{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::function<awaitable<void>(tcp::socket)> service;  // the local service, per connection
  std::vector<stream::End> splice_ends;

  MuxPair() {
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket g(ioc), s(ioc);
    // The listening socket's queue completes this connect before accept is called, so one thread
    // can do both.
    g.connect(a.local_endpoint());
    a.accept(s);
    gateway = std::make_shared<Conn>(std::move(g), yamux::Role::Client);
    agent = std::make_shared<Conn>(std::move(s), yamux::Role::Server);
    // The end stays empty while run() is going, which lets a test wait for it.
    asio::co_spawn(ioc, gateway->run(), [this](std::exception_ptr, Status st) { gateway_end = st; });
    asio::co_spawn(ioc, agent->run(), [this](std::exception_ptr, Status st) { agent_end = st; });
    on_stream = [this](uint32_t id) -> awaitable<void> {
      mux::StreamRef<tcp::socket> ref(agent, id);
      tcp::socket sock(ioc);
      // A failed connect returns without an entry in splice_ends, which is filled in the order the
      // splices finish.
      auto [ec] = co_await sock.async_connect(local.local_endpoint(), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      splice_ends.push_back(co_await stream::splice(agent, id, sock));
    };
    asio::co_spawn(ioc, serve_agent(), asio::detached);
    asio::co_spawn(ioc, serve_local(), asio::detached);
  }

  // The lambda's captures live in this member and not in the coroutine, so it must not be replaced
  // while a stream is being served.
  std::function<awaitable<void>(uint32_t)> on_stream;  // the agent's part, per inbound stream

  awaitable<void> serve_agent() {
    while (auto id = co_await agent->accept()) asio::co_spawn(ioc, on_stream(*id), asio::detached);
  }
  awaitable<void> serve_local() {
    for (;;) {
      auto [ec, s] = co_await local.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, service(std::move(s)), asio::detached);
    }
  }

  // Checks done after at most one handler or 100 ms of waiting, and gives up with false after 60
  // seconds.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }
};

}  // namespace tunneltest
