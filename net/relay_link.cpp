/*
 * Opens a WebSocket to the relay, plain or over TLS. connect does everything up to the handshake
 * synchronously on the caller's thread, then starts a chain of reads on the connection's own I/O
 * thread. Each frame goes into a channel that Connection's read calls drain; writes are dispatched
 * to the strand and report back through a callback. Once reading has begun, the stream may be
 * touched on the strand only. Pending operations hold the Link, so a connection ends by cutting
 * its socket, not by dropping the pointer.
 */
#include "net/relay_link.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "net/held_stream.hpp"
#include "net/relay_url.hpp"
#include "net/runtime.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace impl {

// A connection's own io_context and thread: its reads, writes and their completions stay
// on one thread, where on the shared runtime each hop woke another of its threads. The
// thread keeps the context until its work is done, so sockets may end on any thread.
struct OwnIo {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  // Without the guard run() would return at once, since connect queues no asynchronous work until
  // the handshake is done.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io->get_executor()};
  OwnIo() {
    std::thread([io = io] {
      base::set_current_thread_name("relay-io");
      // An exception from a handler leaves run(), which may simply be called again; the loop keeps
      // the connection's thread alive through it. A normal return means that no work is left.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    }).detach();
  }
  // Lets run() return once the remaining operations finish. Nothing is joined: the last reference
  // may be dropped in a handler on this very thread, which cannot wait for itself.
  ~OwnIo() { guard.reset(); }
};

struct Link : std::enable_shared_from_this<Link> {
  Link(std::shared_ptr<OwnIo> own_io, Strand s) : own(std::move(own_io)), strand(std::move(s)) {
    auto [tx, rx] = base::channel<Result<Frame>>();
    frames_tx = std::move(tx);
    frames_rx = std::move(rx);
  }
  virtual ~Link() = default;
  virtual void start_reading() = 0;
  virtual void send(OutMsg m, std::function<void(beast::error_code)> done) = 0;
  virtual void cut() = 0;
  virtual void hold(bool on) = 0;  // on the strand
  virtual void flush() = 0;        // on the strand

  std::shared_ptr<OwnIo> own;  // first: the sockets below end before their context
  Strand strand;
  base::Sender<Result<Frame>> frames_tx;  // touched on the strand only
  base::Receiver<Result<Frame>> frames_rx;
  std::atomic<bool> ended{false};
};

namespace {

// These errors reach the reader as an End frame instead of a failure. operation_aborted is among
// them because cut() closes the socket under a pending read.
bool normal_end(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

template <class Ws>
struct LinkT final : Link {
  template <class... A>
  LinkT(std::shared_ptr<OwnIo> own_io, Strand s, A&&... a) : Link(std::move(own_io), s), ws(std::forward<A>(a)...) {}

  void start_reading() override {
    // Beast calls this from within a read, so pings and pongs surface only while one is pending.
    // The bare `this` is enough because the callback is stored in ws, a member of this object.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) frames_tx.send(Frame{FrameKind::Ping, {}});
      else if (kind == websocket::frame_type::pong) frames_tx.send(Frame{FrameKind::Pong, {}});
    });
    asio::dispatch(strand, [self = shared_from_this()] { static_cast<LinkT*>(self.get())->read_next(); });
  }

  void read_next() {
    // `self` keeps the link alive while the read is pending. The next read starts only from this
    // handler, so there is one at a time and frames keep their order.
    ws.async_read(buf, [self = shared_from_this(), this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) frames_tx.send(Frame{FrameKind::Close, {}});
        else if (normal_end(ec)) frames_tx.send(Frame{FrameKind::End, {}});
        else frames_tx.send(base::fail("relay read: " + ec.message()));
        ended = true;
        frames_tx = {};  // the reader sees the channel closed after the last frame
        return;
      }
      frames_tx.send(Frame{ws.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buf.data())});
      // async_read appends to the buffer; without this the next frame would begin with the old
      // one.
      buf.consume(buf.size());
      read_next();
    });
  }

  // The text is moved into a shared string that the completion callback holds, because async_write
  // needs it until the end. Beast allows one pending write at a time and nothing is queued here,
  // so the next message has to wait for `done`.
  void send(OutMsg m, std::function<void(beast::error_code)> done) override {
    auto data = std::make_shared<std::string>(std::move(m.data));
    asio::dispatch(strand, [self = shared_from_this(), this, kind = m.kind, data, done = std::move(done)] {
      auto cb = [self, data, done](beast::error_code ec, std::size_t = 0) { done(ec); };
      switch (kind) {
        case OutMsg::Kind::Text:
        case OutMsg::Kind::Binary:
          // Sets the type of the next message, so it must be in the same strand step as the write.
          ws.text(kind == OutMsg::Kind::Text);
          ws.async_write(asio::buffer(*data), cb);
          break;
        case OutMsg::Kind::Ping:
          ws.async_ping({}, [cb](beast::error_code ec) { cb(ec); });
          break;
        case OutMsg::Kind::Close:
          ws.async_close(websocket::close_code::normal, [cb](beast::error_code ec) { cb(ec); });
          break;
      }
    });
  }

  void hold(bool on) override { ws.next_layer().hold(on); }
  void flush() override { ws.next_layer().flush(); }

  void cut() override {
    // Closes TCP without a WebSocket close or a TLS shutdown, which makes pending operations
    // complete with an error. The codes are ignored, as the socket may already be closed. An
    // orderly end is a Close message passed to send.
    asio::dispatch(strand, [self = shared_from_this(), this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  }

  std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  Ws ws;
  beast::flat_buffer buf;
};

using PlainWs = websocket::stream<HeldStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<HeldStream<asio::ssl::stream<beast::tcp_stream>>>;

// Only the headers of the RFC 6455 client handshake.
void strip_extra_headers(auto& ws) {
  // The decorator runs while the handshake builds its request, so it has to be set before that.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
}

// A client masks what it sends into a buffer and writes it a buffer at a time: at Beast's
// 4 KB a picture of 40 KB took ten system calls and ten TCP segments.
constexpr std::size_t kWriteBuffer = 64 * 1024;

Status tcp_open(beast::tcp_stream& s, const RelayUrl& u) {
  tcp::resolver resolver(main::runtime());
  beast::error_code ec;
  auto results = resolver.resolve(u.host, std::to_string(u.port), ec);
  if (ec) return base::fail(ec.message());
  if (results.empty()) return base::fail("could not resolve to any address");
  s.connect(results, ec);  // tries each address in turn, keeps the first that answers
  if (ec) return base::fail(ec.message());
  // Sends small messages without waiting for earlier ones to be acknowledged. The code is not
  // checked: the connection works without the option.
  s.socket().set_option(tcp::no_delay(true), ec);
  return base::ok();
}

std::string host_header(const RelayUrl& u) {
  // A colon in the host means an IPv6 address, which needs brackets: "::1" with the non-default
  // port 8443 gives "[::1]:8443".
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.default_port) h += ":" + std::to_string(u.port);
  return h;
}

}  // namespace
}  // namespace impl

// Blocks until the connection is ready or has failed. An early return drops the link, and the
// socket closes with it; exceptions from the libraries become an ordinary failure at the end.
Result<Connection> connect(std::string_view url) {
  if (auto st = check_relay_scheme(url); !st) return std::unexpected(st.error());
  auto u = parse_relay_url(url);
  if (!u) return std::unexpected(u.error());
  try {
    auto own = std::make_shared<impl::OwnIo>();
    Strand strand = asio::make_strand(*own->io);
    if (!u->tls) {
      // The strand is passed twice: the first is kept by Link for its own dispatches, the second
      // becomes the stream's executor, so completions run there too.
      auto link = std::make_shared<impl::LinkT<impl::PlainWs>>(own, strand, strand);
      if (auto st = impl::tcp_open(beast::get_lowest_layer(link->ws), *u); !st) return std::unexpected(st.error());
      impl::strip_extra_headers(link->ws);
      link->ws.write_buffer_bytes(impl::kWriteBuffer);
      beast::error_code ec;
      link->ws.handshake(impl::host_header(*u), u->target, ec);
      if (ec) return base::fail("websocket handshake: " + ec.message());
      link->start_reading();
      return Connection(link);
    }
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // Leaves TLS 1.2 and newer.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The system store (Debian's Mozilla list); SSL_CERT_FILE / SSL_CERT_DIR override it.
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    auto link = std::make_shared<impl::LinkT<impl::TlsWs>>(own, strand, strand, *tls);
    // Moving the pointer does not move the context, so the stream built from it above still refers
    // to the right object.
    link->tls = std::move(tls);
    if (auto st = impl::tcp_open(beast::get_lowest_layer(link->ws), *u); !st) return std::unexpected(st.error());
    // From the WebSocket through HeldStream down to the TLS stream.
    auto& ssl = link->ws.next_layer().next_layer();
    // The server name tells a host with several certificates which one to present; it has to be
    // set before the handshake.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), u->host.c_str()))
      return base::fail("tls: server name not accepted");
    // verify_peer checks the certificate chain only; this also requires the certificate to be
    // issued for the host asked for.
    ssl.set_verify_callback(asio::ssl::host_name_verification(u->host));
    beast::error_code ec;
    ssl.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return base::fail("tls handshake: " + ec.message());
    impl::strip_extra_headers(link->ws);
    link->ws.write_buffer_bytes(impl::kWriteBuffer);
    link->ws.handshake(impl::host_header(*u), u->target, ec);
    if (ec) return base::fail("websocket handshake: " + ec.message());
    // Comes last because the handshakes above use the stream from the caller's thread, which must
    // not overlap with a read on the strand.
    link->start_reading();
    return Connection(link);
  } catch (const std::exception& e) {
    return base::fail(std::string("relay connect: ") + e.what());
  }
}

Connection::Connection(std::shared_ptr<impl::Link> l) : link_(std::move(l)) {}
Connection::Connection(Connection&&) noexcept = default;
// The old link is cut first, since its pending read would otherwise keep the socket open. The self
// check stops an assignment to itself from cutting its own connection.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    shutdown();
    link_ = std::move(o.link_);
  }
  return *this;
}
Connection::~Connection() { shutdown(); }

void Connection::shutdown() {
  if (link_) link_->cut();
}

// Once the channel is closed and drained, every further call returns End again.
Result<Frame> Connection::read() {
  if (!link_) return Frame{FrameKind::End, {}};
  auto f = link_->frames_rx.recv();
  if (!f) return Frame{FrameKind::End, {}};
  return std::move(*f);
}

Result<std::optional<Frame>> Connection::read_for(std::chrono::nanoseconds timeout) {
  if (!link_) return std::optional<Frame>(Frame{FrameKind::End, {}});
  base::RecvStatus st;
  auto f = link_->frames_rx.recv_timeout(timeout, &st);
  // Tested first because `f` is empty both on a time-out and on a closed channel. An empty
  // optional means "nothing yet", an End frame means "over".
  if (st == base::RecvStatus::Timeout) return std::optional<Frame>();
  if (!f) return std::optional<Frame>(Frame{FrameKind::End, {}});
  if (!*f) return std::unexpected(f->error());
  return std::optional<Frame>(std::move(**f));
}

// Waits for the strand to finish the write, so calling it on the link's own I/O thread would block
// forever.
Status WriteHalf::write(const OutMsg& m) {
  if (!link_) return base::fail("relay write: no connection");
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  link_->send(m, [done](beast::error_code ec) { done->set_value(ec); });
  beast::error_code ec = fut.get();
  if (ec) return base::fail("relay write: " + ec.message());
  return base::ok();
}

// Without a link `done` runs at once on the caller's thread, otherwise later on the link's I/O
// thread.
void WriteHalf::write_async(OutMsg m, std::function<void(Status)> done) {
  if (!link_) {
    done(base::fail("relay write: no connection"));
    return;
  }
  link_->send(std::move(m), [done = std::move(done)](beast::error_code ec) {
    done(ec ? Status(base::fail("relay write: " + ec.message())) : base::ok());
  });
}

// Goes straight to the stream with no dispatch, as flush does, so both belong inside a function
// given to post.
void WriteHalf::hold(bool on) const {
  if (link_) link_->hold(on);
}

void WriteHalf::flush() const {
  if (link_) link_->flush();
}

// `f` never runs inside this call, and without a link it is dropped unrun.
void WriteHalf::post(std::function<void()> f) const {
  if (link_) asio::post(link_->strand, std::move(f));
}

}  // namespace net
