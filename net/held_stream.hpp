// A stream layer under a WebSocket stream that keeps what is written while told to hold,
// and sends it together with the next write in one system call: a batch of small
// messages (a picture's damage and its video) leaves as one segment, without the two
// extra calls and one send per message that TCP_CORK took. Bytes leave in the order they
// were written, whoever wrote them (a pong the reader answers with as well).
// Only relay_link.cpp includes it (Beast); everything runs on the connection's strand.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace net::impl {

template <class Next>
class HeldStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  // Held bytes beyond this leave at once (a large picture is not copied to be held).
  static constexpr std::size_t kHoldMax = 64 * 1024;

  template <class... A>
  explicit HeldStream(A&&... a) : next_(std::forward<A>(a)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // While on, a write is kept and completes at once. Turned off, what was kept leaves
  // with the next write; flush() sends it when no write follows.
  void hold(bool on) { holding_ = on; }
  void flush() { send_kept({}); }
  std::size_t kept() const { return kept_.size(); }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) { write(bufs, std::move(handler)); }, token, b);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  // The blocking calls of the handshakes (nothing is held then; kept bytes would go first).
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, boost::beast::error_code& ec) {
    if (!kept_.empty()) {
      boost::asio::write(next_, boost::asio::buffer(kept_), ec);
      kept_.clear();
      if (ec) return 0;
    }
    return next_.write_some(b, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::beast::error_code& ec) {
    return next_.read_some(b, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    return next_.read_some(b);
  }

 private:
  using Done = std::function<void(const boost::beast::error_code&)>;

  template <class ConstBuffers>
  void append(const ConstBuffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      const boost::asio::const_buffer c(*it);
      const auto* p = static_cast<const uint8_t*>(c.data());
      kept_.insert(kept_.end(), p, p + c.size());
    }
  }

  template <class ConstBuffers, class Handler>
  void write(const ConstBuffers& b, Handler h) {
    const std::size_t n = boost::asio::buffer_size(b);
    if (holding_ && kept_.size() + n <= kHoldMax) {
      append(b);
      boost::asio::post(next_.get_executor(),
                        boost::beast::bind_front_handler(std::move(h), boost::beast::error_code{}, n));
      return;
    }
    if (busy_) {
      // Behind the write under way; completes when its bytes are written.
      append(b);
      auto shared = std::make_shared<Handler>(std::move(h));
      waiting_.push_back([shared, n](const boost::beast::error_code& ec) { (*shared)(ec, ec ? 0 : n); });
      return;
    }
    busy_ = true;
    sending_.swap(kept_);
    boost::asio::async_write(next_, boost::beast::buffers_cat(boost::asio::const_buffer(boost::asio::buffer(sending_)), b),
                             [this, h = std::move(h), n](const boost::beast::error_code& ec, std::size_t) mutable {
                               written();
                               h(ec, ec ? 0 : n);
                             });
  }

  // Sends what is kept (with the completions of `done`) unless a write is under way.
  void send_kept(std::vector<Done> done) {
    if (busy_ || kept_.empty()) return;
    busy_ = true;
    sending_.swap(kept_);
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, done = std::move(done)](const boost::beast::error_code& ec, std::size_t) {
                               written();
                               for (const auto& d : done) d(ec);
                             });
  }

  void written() {
    busy_ = false;
    sending_.clear();
    // Writes that came meanwhile go now, held or not: a pong among them must not wait for
    // the end of a batch whose next message waits for the pong.
    if (!waiting_.empty()) send_kept(std::exchange(waiting_, {}));
    else if (!holding_) send_kept({});
  }

  Next next_;
  std::vector<uint8_t> kept_;     // written, not yet sent
  std::vector<uint8_t> sending_;  // under way
  std::vector<Done> waiting_;     // writes whose bytes are in kept_ and that complete when sent
  bool holding_ = false;
  bool busy_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, HeldStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HeldStream<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace net::impl
