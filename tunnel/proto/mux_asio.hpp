// The yamux session driven over an Asio stream (TLS to the gateway, or plain TCP
// in tests). Everything of one connection, its streams and their splices runs
// on one strand, so the session needs no lock. Include only from .cpp files.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tunnel/proto/yamux_session.hpp"

namespace mux {

namespace asio = boost::asio;

template <class Transport>
class Conn : public std::enable_shared_from_this<Conn<Transport>> {
 public:
  // Bytes waiting for the transport before writers hold back.
  static constexpr std::size_t kMaxQueued = 4u << 20;

  Conn(Transport t, yamux::Role role, yamux::Settings settings = {})
      : t_(std::move(t)), s_(role, settings), changed_(t_.get_executor()) {
    changed_.expires_at(asio::steady_timer::time_point::max());
  }

  Transport& transport() { return t_; }
  const yamux::Session& session() const { return s_; }

  // Drives the connection until the peer, a fault or abort() ends it; ok for an orderly end.
  asio::awaitable<Status> run() {
    auto self = this->shared_from_this();
    asio::co_spawn(t_.get_executor(), [self]() -> asio::awaitable<void> { co_await self->write_loop(); },
                   asio::detached);
    std::vector<uint8_t> buf(64 * 1024);
    Status result;
    for (;;) {
      auto [ec, n] = co_await t_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto st = s_.receive(base::ByteView(buf.data(), n));
        for (const auto& e : s_.take_events())
          if (e.id != 0) notify_stream(e.id);
        notify();
        if (!st) {
          result = st;
          break;
        }
      }
      if (!ec) continue;
      s_.transport_ended();
      if (aborted_) result = base::fail("mux: connection closed by this side");
      else if (auto f = s_.failure()) result = base::fail(*f);
      else if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) result = base::fail(ec.message());
      break;
    }
    ended_ = true;
    (void)s_.take_events();
    notify_all();
    while (!writer_done_) co_await wait();  // a go-away still leaves
    close();
    co_return result;
  }

  void abort() {
    aborted_ = true;
    close();
    notify_all();
  }

  // The next stream the peer opened; nullopt once no more will come.
  asio::awaitable<std::optional<uint32_t>> accept() {
    for (;;) {
      if (auto id = s_.accept()) co_return id;
      if (s_.ended()) co_return std::nullopt;
      co_await wait();
    }
  }

  Result<uint32_t> open() {
    auto id = s_.open();
    notify();
    return id;
  }

  // Bytes read, 0 at the end of the peer's data.
  asio::awaitable<Result<std::size_t>> read_some(uint32_t id, std::span<uint8_t> out) {
    for (;;) {
      auto r = s_.read(id, out);
      if (!r) co_return std::unexpected(r.error());
      if (r->n > 0) {
        if (s_.output_size() > 0) notify();
        co_return r->n;
      }
      if (r->end) co_return std::size_t{0};
      co_await wait_stream(id);
    }
  }

  asio::awaitable<Status> write_all(uint32_t id, base::ByteView data) {
    while (!data.empty()) {
      if (s_.output_size() > kMaxQueued && !ended_) {
        co_await wait();
        continue;
      }
      auto n = s_.send(id, data);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) {
        co_await wait_stream(id);  // until the peer widens the window
        continue;
      }
      data = data.subspan(*n);
      notify();
    }
    co_return base::ok();
  }

  Status close_write(uint32_t id) {
    auto st = s_.close_write(id);
    notify();
    return st;
  }
  void release(uint32_t id) {
    s_.release(id);
    notify_stream(id);
    stream_waits_.erase(id);
    notify();
  }
  std::optional<yamux::StreamInfo> info(uint32_t id) const { return s_.info(id); }

  // Wakes the connection-wide waiters (writer, accept, joins); each checks again
  // what it waits for. A stream's reader and writer wait on that stream alone.
  void notify() { changed_.cancel(); }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::awaitable<void> write_loop() {
    for (;;) {
      if (s_.output_size() == 0) {
        if (ended_ || aborted_) break;
        co_await wait();
        continue;
      }
      auto out = s_.take_output();
      auto [ec, n] = co_await asio::async_write(t_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      notify();
      if (ec) {
        close();  // the reader ends too
        break;
      }
    }
    writer_done_ = true;
    notify();
  }

  void close() {
    boost::system::error_code ec;
    t_.lowest_layer().close(ec);
  }

  void notify_stream(uint32_t id) {
    if (auto it = stream_waits_.find(id); it != stream_waits_.end()) it->second->cancel();
  }
  void notify_all() {
    notify();
    for (auto& [id, t] : stream_waits_) t->cancel();
  }
  asio::awaitable<void> wait_stream(uint32_t id) {
    auto& t = stream_waits_[id];
    if (!t) {
      t = std::make_unique<asio::steady_timer>(t_.get_executor());
      t->expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  Transport t_;
  yamux::Session s_;
  asio::steady_timer changed_;
  std::unordered_map<uint32_t, std::unique_ptr<asio::steady_timer>> stream_waits_;
  bool ended_ = false;
  bool aborted_ = false;
  bool writer_done_ = false;
};

// A stream of a connection, released when the last owner lets go.
template <class Transport>
struct StreamRef {
  std::shared_ptr<Conn<Transport>> conn;
  uint32_t id = 0;
  StreamRef(std::shared_ptr<Conn<Transport>> c, uint32_t i) : conn(std::move(c)), id(i) {}
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  ~StreamRef() {
    if (conn) conn->release(id);
  }
};

}  // namespace mux
