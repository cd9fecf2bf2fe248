// One inbound tunnel stream on the agent: its request, the reply, and for a
// connection the splice to the local target. Include only from .cpp files.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "tunnel/config/port_context.hpp"
#include "tunnel/proto/request_asio.hpp"
#include "tunnel/proto/splice_asio.hpp"

namespace agent {

struct StreamSettings {
  std::chrono::milliseconds request_limit{10'000};
  std::chrono::milliseconds connect_limit{5'000};
};

// What a stream task shares with its session; used on the session's strand only.
struct StreamShared {
  std::shared_ptr<Ctx> ctx;
  std::shared_ptr<base::Clock::time_point> last_ping;
  const base::Clock* clock = nullptr;
  StreamSettings settings;
  std::function<void(const std::string&)> debug, warn;  // optional log lines
};

namespace detail {
// Runs `then` after `limit` unless finish() came first.
struct Limit {
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<boost::asio::steady_timer> timer;
  void finish() {
    *done = true;
    timer->cancel();
  }
};
template <class Ex>
Limit after(Ex ex, std::chrono::milliseconds limit, std::function<void()> then) {
  Limit l;
  l.timer = std::make_shared<boost::asio::steady_timer>(ex, limit);
  l.timer->async_wait([done = l.done, then = std::move(then)](boost::system::error_code) {
    if (!*done) then();
  });
  return l;
}
inline void say(const std::function<void(const std::string&)>& f, const std::string& line) {
  if (f) f(line);
}
}  // namespace detail

template <class T>
boost::asio::awaitable<void> handle_stream(std::shared_ptr<mux::Conn<T>> conn, uint32_t id, StreamShared sh) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  mux::StreamRef<T> ref(conn, id);
  auto ex = conn->transport().get_executor();

  auto timed_out = std::make_shared<bool>(false);
  auto limit = detail::after(ex, sh.settings.request_limit, [conn, id, timed_out] {
    *timed_out = true;
    conn->release(id);  // the pending read fails
  });
  auto req = co_await stream::read_request(conn, id);
  limit.finish();
  if (*timed_out) req = base::fail("no complete request within " + std::to_string(sh.settings.request_limit.count()) + " ms");
  // A final reply is followed by our FIN: dropping a stream we still send on resets it,
  // and a peer may throw away what arrived before the reset.
  if (!req) {
    detail::say(sh.debug, "agent: bad stream: " + req.error().text());
    (void)conn->close_write(id);
    co_return;
  }
  switch (req->kind) {
    case stream::kind::Ping:
      *sh.last_ping = sh.clock->now();
      co_return;
    case stream::kind::Ports:
      sh.ctx->apply(std::move(req->list));
      (void)co_await conn->write_all(id, base::ByteView(&stream::reply::Done, 1));
      (void)conn->close_write(id);
      co_return;
    default: break;
  }
  const uint16_t port_id = req->port_id;
  auto addr = sh.ctx->lookup(port_id);
  if (!addr) {
    detail::say(sh.warn, "agent: gateway asked for port id " + std::to_string(port_id) +
                             ", not active (not offered and allowed locally)");
    (void)co_await conn->write_all(id, base::ByteView(&stream::reply::PortNotActive, 1));
    (void)conn->close_write(id);
    co_return;
  }
  tcp::socket local(ex);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(addr->host, ec);
  bool connect_timed_out = false;
  if (!ec) {
    auto connected = detail::after(ex, sh.settings.connect_limit, [&local, &connect_timed_out] {
      connect_timed_out = true;
      boost::system::error_code ignored;
      local.close(ignored);
    });
    std::tie(ec) = co_await local.async_connect(tcp::endpoint(ip, addr->port), asio::as_tuple(asio::use_awaitable));
    connected.finish();
  }
  if (ec || connect_timed_out) {
    const std::string why = connect_timed_out ? "timed out after " + std::to_string(sh.settings.connect_limit.count()) + " ms"
                                              : ec.message();
    detail::say(sh.warn, "agent: port " + std::to_string(port_id) + " -> " + addr->text() + ": connect failed: " + why);
    (void)co_await conn->write_all(id, base::ByteView(&stream::reply::ConnectFailed, 1));
    (void)conn->close_write(id);
    co_return;
  }
  if (!co_await conn->write_all(id, base::ByteView(&stream::reply::Done, 1))) co_return;
  local.set_option(tcp::no_delay(true), ec);
  const stream::End end = co_await stream::splice(conn, id, local);
  detail::say(sh.debug, "agent: port " + std::to_string(port_id) + " done: " + stream::end_name(end));
}

}  // namespace agent
