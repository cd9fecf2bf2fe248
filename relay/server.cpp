#include "relay/server.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "relay/http_routes.hpp"
#include "relay/meet_api.hpp"
#include "relay/meet_media.hpp"
#include "relay/meet_rooms.hpp"
#include "relay/backgrounds_api.hpp"
#include "relay/feedback_api.hpp"
#include "relay/oauth_api.hpp"
#include "relay/friends_api.hpp"
#include "relay/account_api.hpp"
#include "relay/teamviewer_api.hpp"
#include "relay/assist_api.hpp"
#include "relay/org_api.hpp"
#include "relay/releases_api.hpp"
#include "relay/store.hpp"
#include "relay/tunnel_api.hpp"
#include "relay/tunnel_pending_api.hpp"
#include "relay/tunnel_switch_watch.hpp"
#include "relay/tls_files.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// A connection's strand, named by type: no type-erased executor on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using PlainStream = beast::basic_stream<tcp, Strand>;
using TlsStream = asio::ssl::stream<PlainStream>;

// The server's threads, all running one loop. Every connection lives on a strand of its
// own (TLS, WebSocket framing, socket calls: the load that grows with every message), and
// what messages mean (the hub, the meeting rooms, the API) is decided on one more strand,
// the core, one handler at a time. Work handed from one strand to another is deferred:
// it runs next on the thread that is awake anyway, so a forwarded message or an API
// request wakes no second thread, while a burst of reads spreads over all of them.
class IoLoops {
 public:
  explicit IoLoops(std::size_t n) : n_(std::max<std::size_t>(n, 1)), loop_(int(n_)) {}
  ~IoLoops() { stop(); }
  void start() {
    work_.emplace(asio::make_work_guard(loop_));
    for (std::size_t i = 0; i < n_; ++i)
      threads_.push_back(base::spawn_named("relay-io-" + std::to_string(i + 1), [this] {
        for (;;) {
          try {
            loop_.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "od-relay: %s\n", e.what());
          }
        }
      }));
  }
  // Ends the threads; what is still queued stays until the loop goes.
  void stop() {
    loop_.stop();
    threads_.clear();
  }
  // A new strand: one per connection, one for the core.
  Strand strand() { return asio::make_strand(loop_.get_executor()); }

 private:
  std::size_t n_;
  asio::io_context loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
};

struct Shared {
  Strand core;  // where the hub, the rooms and the API run
  Hub& hub;
  Store& store;
  const ServerOptions& opt;
  MeetingTable& meetings;
  MeetRooms& rooms;
  PasswordGate& gate;
  const HashWorkers& hashers;
  TunnelApi& tunnel;
  FriendsApi& friends;
  AccountApi& account;
  OrgApi& org;
  ReleasesApi& releases;
  BackgroundsApi& backgrounds;
  OauthApi& oauth;
  FeedbackApi& feedback;
  PendingApi& pending;
  // Message bytes held by all connections together: being read, or queued to be written.
  std::atomic<std::size_t> held{0};
  bool over_budget() const { return held.load(std::memory_order_relaxed) > opt.memory_budget; }
};

// Beast's own idle timeout re-arms a timer on every message read; this one looks once
// per period: a connection silent for a period gets a ping, silent for two it is cut.
constexpr auto kIdlePeriod = std::chrono::seconds(150);
// Texts of one connection that may wait for the core at once.
constexpr int kTextsInCore = 8;
// Texts on /vn/ws, and anything from a connection that is not paired: the relay's own
// messages are a few hundred bytes. Only a paired session carries large messages.
constexpr std::size_t kTextMax = 16 * 1024;
// A meeting's messages (offers and answers included).
constexpr std::size_t kMeetingMessageMax = 64 * 1024;
// Messages are read in pieces, so a connection holds what arrived, not what it announced.
constexpr std::size_t kReadPiece = 64 * 1024;
// The largest request body without a token (a tunnel enrolment is the largest).
constexpr std::size_t kAnonymousBodyMax = 128 * 1024;
// How long a large message may sit unwritten, or half read, while the relay is over its budget.
constexpr auto kStuckWrite = std::chrono::seconds(5);
// A read buffer grown beyond this is given back after its message.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// What of a refused body the relay still reads after its answer, and for how long: closing
// with unread bytes resets the connection, and a client still sending would lose the answer.
constexpr std::size_t kDrainMax = 1 << 20, kDrainSlack = 16 * 1024, kDrainPiece = 16 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

// A WebSocket connection. Its own members are touched on its strand only; the hub and the
// rooms (on the core) reach it through its strand, and so does the partner of a paired
// session, which hands its binary messages over without passing the core.
template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  // `meeting`: a connection of the meeting rooms on /ws rather than the hub's /vn/ws.
  WsPeer(Stream&& s, Shared& sh, std::string remote, bool meeting = false)
      : ws_(std::move(s)), ex_(ws_.get_executor()), idle_(ex_), pause_(ex_), stuck_(ex_), sh_(sh),
        remote_(std::move(remote)), meeting_(meeting) {}

  // What it still held no longer counts (its last handler has run).
  ~WsPeer() override {
    for (const auto& m : q_) sh_.held -= m.second.size();
    sh_.held -= held_;
  }

  void accept(http::request<http::string_body> req) {
    req_ = std::move(req);  // kept until the accept completes
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.read_message_max(message_max());
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->req_ = {};
      self->on_core([](WsPeer& p) {
        if (p.meeting_) p.sh_.rooms.on_open(p.shared_from_this());
        else p.sh_.hub.on_open(p.shared_from_this());
      });
      self->watch_idle();
      self->read_next();
    });
  }

  // From the core.
  void send_text(std::string text) override { push(true, std::move(text), nullptr); }
  void send_binary(std::string data) override { push(false, std::move(data), nullptr); }
  void close() override {
    asio::defer(ex_, [self = this->shared_from_this()] {
      if (self->closing_ || self->dead_) return;
      self->closing_ = true;
      if (!self->writing_) self->write_next();
    });
  }
  std::string remote_address() const override { return remote_; }
  void set_partner(const PeerPtr& to) override {
    asio::defer(ex_, [self = this->shared_from_this(), p = std::dynamic_pointer_cast<WsPeer>(to)] {
      self->partner_ = p;
      self->partner_id_ = p.get();
      // Counts for the message being read too: the first one may already be on its way.
      self->ws_.read_message_max(self->message_max());
    });
  }

 private:
  // Runs `f` on the core, after what this connection handed there before.
  template <class F>
  void on_core(F f) {
    asio::defer(sh_.core, [self = this->shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // The largest message this connection may send now.
  std::size_t message_max() const {
    if (meeting_) return std::min(sh_.opt.max_message, kMeetingMessageMax);
    return partner_id_ ? std::max(sh_.opt.max_message, kTextMax) : kTextMax;
  }

  void read_next() {
    reading_ = true;
    ws_.async_read_some(buf_, kReadPiece, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (ec) return self->finish();
      self->heard_ = true;
      self->hold(n);
      // Texts keep the small limit in a paired session too; and a session that ended during
      // a message takes its large limit with it.
      const bool small = self->ws_.got_text() && !self->meeting_;
      if (self->buf_.size() > (small ? kTextMax : self->message_max())) return self->cut();
      if (!self->ws_.is_message_done()) return self->go_on();
      std::string data = beast::buffers_to_string(self->buf_.data());
      self->drop_buffer();
      if (self->ws_.got_text()) {
        ++self->in_core_;
        self->on_core([data = std::move(data)](WsPeer& p) {
          if (p.meeting_) p.sh_.rooms.on_text(p.shared_from_this(), data);
          else p.sh_.hub.on_text(p.shared_from_this(), data);
          asio::defer(p.ex_, [self = p.shared_from_this()] {
            --self->in_core_;
            self->go_on();
          });
        });
      } else if (!self->meeting_) {
        // Outside a paired session it goes nowhere, as the hub would decide.
        if (auto to = self->partner_.lock()) to->push(false, std::move(data), self);
      }
      self->go_on();
    });
  }

  // The next read, unless the core still has this connection's texts to work through:
  // reading waits for it, so a client that sends faster than they are handled fills
  // its own socket, not the relay's memory.
  void go_on() {
    if (reading_ || reported_ || waiting_) return;
    if (dead_) return finish();
    if (in_core_ >= kTextsInCore) return;
    // While the relay holds more than its budget, connections that may send large messages
    // wait; the small ones (sign-ups, the meetings' signalling) go on.
    if (message_max() > kMeetingMessageMax && sh_.over_budget()) {
      const auto now = std::chrono::steady_clock::now();
      // Half a message held for long keeps the others waiting too: it goes. The waits of
      // one message add up, so that readers which take turns at the budget piece by piece
      // (or read what a client that has gone left in its socket) do not hold it for good.
      if (!paused_at_) paused_at_ = now;
      if (held_ > 0 && paused_for_ + (now - *paused_at_) >= kStuckWrite) return cut();
      waiting_ = true;
      pause_.expires_after(std::chrono::milliseconds(10));
      pause_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        self->waiting_ = false;
        if (!ec) self->go_on();
      });
      return;
    }
    if (paused_at_) paused_for_ += std::chrono::steady_clock::now() - *std::exchange(paused_at_, std::nullopt);
    read_next();
  }

  void hold(std::size_t n) {
    held_ += n;
    sh_.held += n;
  }
  // The message is out of the read buffer: its bytes no longer count, a large buffer goes.
  void drop_buffer() {
    buf_.consume(buf_.size());
    if (buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
    sh_.held -= held_;
    held_ = 0;
    paused_for_ = {};
  }
  void unqueue(std::size_t n) {
    queued_ -= n;
    sh_.held -= n;
  }

  void finish() {
    dead_ = true;
    partner_.reset();
    partner_id_ = nullptr;
    idle_.cancel();
    pause_.cancel();
    stuck_.cancel();
    drop_buffer();
    if (!reported_) {
      reported_ = true;
      on_core([](WsPeer& p) {
        if (p.meeting_) p.sh_.rooms.on_close(p.shared_from_this());
        else p.sh_.hub.on_close(p.shared_from_this());
      });
    }
  }

  // From the core or the partner's strand. The bytes count at once, so what waits in the
  // loop's queue counts towards the backlog too; `from`: the partner handing it over.
  void push(bool text, std::string data, const std::shared_ptr<WsPeer>& from) {
    const std::size_t n = data.size();
    // A receiver that does not keep up loses its connection, not the relay its memory; so
    // does one still behind while the relay is over its budget.
    const std::size_t before = queued_.fetch_add(n);
    sh_.held += n;
    if (before + n > sh_.opt.max_backlog || (before > 0 && sh_.over_budget())) {
      unqueue(n);
      if (!over_.exchange(true)) asio::defer(ex_, [self = this->shared_from_this()] { self->cut(); });
      return;
    }
    asio::defer(ex_, [self = this->shared_from_this(), text, from, data = std::move(data)]() mutable {
      self->take(text, std::move(data), from.get());
    });
  }

  void take(bool text, std::string data, const WsPeer* from) {
    // A partner's message only while it still is the partner: one that arrives after the
    // session ended, or after the connection went on to another session, is dropped.
    if (dead_ || closing_ || (from && from != partner_id_)) return unqueue(data.size());
    q_.push_back({text, std::move(data)});
    if (!writing_) write_next();
  }

  void write_next() {
    if (dead_) return;
    if (q_.empty()) {
      writing_ = false;
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
      }
      return;
    }
    writing_ = true;
    ws_.text(q_.front().first);
    const uint64_t write = ++writes_;
    if (q_.front().second.size() > kKeptBuffer) watch_write(write);
    ws_.async_write(asio::buffer(q_.front().second), [self = this->shared_from_this()](beast::error_code ec,
                                                                                         std::size_t) {
      self->unqueue(self->q_.front().second.size());
      self->q_.pop_front();
      if (ec) return self->cut();
      self->write_next();
    });
  }

  // A receiver that takes nothing of a large message for so long while the relay is over
  // its budget is cut: what it holds would otherwise keep every large read waiting.
  void watch_write(uint64_t write) {
    stuck_.expires_after(kStuckWrite);
    stuck_.async_wait([self = this->shared_from_this(), write](beast::error_code ec) {
      if (ec || self->dead_ || self->writes_ != write || !self->writing_) return;
      if (self->sh_.over_budget()) return self->cut();
      self->watch_write(write);
    });
  }

  void watch_idle() {
    idle_.expires_after(kIdlePeriod);
    idle_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->dead_) return;
      if (self->heard_) {
        self->heard_ = self->pinged_ = false;
      } else if (!self->pinged_ && !self->closing_) {
        self->pinged_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) {});
      } else {
        return self->cut();
      }
      self->watch_idle();
    });
  }

  // A pending read fails next and reports the end from there; without one, at once.
  void cut() {
    dead_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (!reading_) finish();
  }

  websocket::stream<Stream> ws_;
  Strand ex_;
  asio::steady_timer idle_, pause_, stuck_;
  http::request<http::string_body> req_;
  Shared& sh_;
  const std::string remote_;
  beast::flat_buffer buf_;
  std::deque<std::pair<bool, std::string>> q_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> over_{false};
  std::weak_ptr<WsPeer> partner_;
  const WsPeer* partner_id_ = nullptr;
  bool writing_ = false, closing_ = false, close_sent_ = false, dead_ = false, reported_ = false;
  bool heard_ = false, pinged_ = false, reading_ = false, waiting_ = false;
  std::size_t held_ = 0;  // bytes of the message being read
  uint64_t writes_ = 0;   // messages whose write began
  std::optional<std::chrono::steady_clock::time_point> paused_at_;  // waiting for the budget since
  std::chrono::steady_clock::duration paused_for_{};  // waited before, for the message being read
  int in_core_ = 0;  // texts handed to the core and not yet handled
  const bool meeting_ = false;
};

// One HTTP connection on its strand; each request is answered on the core.
template <class Stream>
class HttpConn final : public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Stream&& s, Shared& sh, std::string remote)
      : stream_(std::move(s)), ex_(stream_.get_executor()), sh_(sh), remote_(std::move(remote)) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read_request();
      });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->body_limit(sh_.opt.max_http_body);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read_header(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec,
                                                                                    std::size_t) {
      auto& p = *self->parser_;
      if (ec == http::error::body_limit) return self->refuse_body(p.content_length());
      if (ec == http::error::header_limit) return self->refuse_header();
      if (ec) return self->end();
      // Large bodies (uploads, assistant steps) come with an account's token; without one
      // no endpoint takes more than a small form.
      if (p.get()[http::field::authorization].empty()) {
        if (p.content_length() && *p.content_length() > kAnonymousBodyMax) return self->refuse_body(p.content_length());
        p.body_limit(std::min(self->sh_.opt.max_http_body, kAnonymousBodyMax));  // a chunked body as it comes
      }
      http::async_read(self->stream_, self->buf_, p, [self](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->refuse_body({});
        if (ec) return self->end();
        self->on_request(self->parser_->release());
      });
    });
  }

  // A body over the limit is answered before it is read (`declared`: its Content-Length,
  // none for a chunked one cut on the way); what still comes of it is drained.
  void refuse_body(boost::optional<std::uint64_t> declared) {
    drain_ = declared ? std::size_t(std::min<std::uint64_t>(*declared, kDrainMax - kDrainSlack)) + kDrainSlack : kDrainMax;
    respond(parser_->get().version(), false,
            ApiResponse{413, R"({"error":"too_large","message":"request body too large"})"});
  }

  // A header over the limit is answered too; what still comes of it (and of a body after
  // it) is drained as a refused body of unknown length is.
  void refuse_header() {
    drain_ = kDrainMax;
    respond(parser_->get().version(), false,
            ApiResponse{431, R"({"error":"too_large","message":"request header too large"})"});
  }

  void on_request(http::request<http::string_body> req) {
    std::string_view target(req.target().data(), req.target().size());
    std::string path(target.substr(0, target.find('?')));
    if (websocket::is_upgrade(req)) {
      if (path == "/vn/ws" || path == "/ws") {
        std::make_shared<WsPeer<Stream>>(std::move(stream_), sh_, remote_, path == "/ws")->accept(std::move(req));
        return;
      }
      return respond(req.version(), req.keep_alive(), ApiResponse{404, R"({"error":"not found"})"});
    }
    ApiRequest ar{std::string(req.method_string()), std::string(target),
                  std::string(req[http::field::authorization]), std::move(req.body()),
                  remote_, std::string(req[http::field::if_none_match])};
    asio::defer(sh_.core, [self = this->shared_from_this(), ar = std::move(ar), path = std::move(path),
                         version = req.version(), keep = req.keep_alive()]() mutable {
      self->answer(ar, path, version, keep);
    });
  }

  // On the core.
  void answer(const ApiRequest& ar, std::string_view path, unsigned version, bool keep) {
    Store& store = sh_.store;
    TokenLookup users = [&store](std::string_view t) { return store.user_for_token(t); };
    // A password's hash is made or checked by the workers; the connection waits for it.
    auto later = [self = this->shared_from_this(), version, keep](ApiResponse r) {
      self->reply(version, keep, std::move(r));
    };
    if (is_meeting_api_path(path))
      return handle_meeting_api(ar, users, sh_.meetings, sh_.rooms, sh_.gate, later, {}, sh_.hashers);
    if (is_oauth_api_path(path)) return sh_.oauth.handle(ar, later);
    auto res = is_tunnel_pending_path(path) ? sh_.pending.handle(ar)
               : is_tunnel_api_path(path) ? handle_tunnel_api(ar, sh_.tunnel)
               : is_friends_api_path(path) ? sh_.friends.handle(ar)
               : is_teamviewer_api_path(path) ? handle_teamviewer_api(ar, users, sh_.opt.data_dir / "relay.db")
               : is_account_api_path(path) ? sh_.account.handle(ar)
               : is_org_api_path(path)     ? sh_.org.handle(ar)
               : is_releases_api_path(path) ? sh_.releases.handle(ar)
               : is_backgrounds_api_path(path) ? sh_.backgrounds.handle(ar)
               : is_feedback_path(path)     ? sh_.feedback.handle(ar)
               : is_assist_api_path(path)  ? assist_api().handle(ar, users, sh_.opt.data_dir / "relay.db")
                                          : handle_api(ar, users);
    reply(version, keep, std::move(res));
  }

  // The answer goes out on the connection's strand.
  void reply(unsigned version, bool keep, ApiResponse r) {
    asio::defer(ex_, [self = this->shared_from_this(), version, keep, r = std::move(r)]() mutable {
      self->respond(version, keep, std::move(r));
    });
  }

  void respond(unsigned version, bool keep_alive, ApiResponse r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::server, "od-relay");
    res->set(http::field::content_type, r.content_type);
    if (!r.etag.empty()) res->set(http::field::etag, r.etag);
    for (const auto& [name, value] : r.headers) res->set(name, value);
    res->keep_alive(keep_alive);
    res->body() = std::move(r.body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (!ec && self->drain_) return self->drain();
      if (ec || !res->keep_alive()) return self->end();
      self->read_request();
    });
  }

  // The answer is out: nothing more is sent, and what the client still sends is read and
  // dropped (below TLS) until its body is through, the client stops or the time is up.
  void drain() {
    auto& s = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return end();
    s.expires_after(kDrainTime);
    discard_.resize(kDrainPiece);
    drain_more();
  }
  void drain_more() {
    if (*drain_ == 0) return end();
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(discard_.data(), std::min(*drain_, discard_.size())),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          *self->drain_ -= n;
          if (ec) return self->end();
          self->drain_more();
        });
  }

  void end() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  Stream stream_;
  Strand ex_;
  Shared& sh_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::size_t> drain_;  // bytes of a refused body still to be read and dropped
  std::string discard_;
};

class Listener {
 public:
  Listener(Shared& sh, tcp::acceptor& acc, asio::ssl::context* tls, IoLoops& loops)
      : sh_(sh), acc_(acc), tls_(tls), loops_(loops), pause_(acc.get_executor()) {}
  void accept() {
    acc_.async_accept(loops_.strand(), [this](beast::error_code ec, Socket sock) {
      if (ec == asio::error::operation_aborted) return;
      namespace errc = boost::system::errc;
      if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
          ec == errc::no_buffer_space || ec == errc::not_enough_memory) {
        // Out of descriptors or memory the connection stays in the backlog and the next
        // accept fails at once again: wait instead of spinning, then go on.
        pause_.expires_after(std::chrono::milliseconds(100));
        pause_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (!ec) {
        auto ex = sock.get_executor();
        asio::defer(ex, [this, sock = std::move(sock)]() mutable { serve(std::move(sock)); });
      }
      accept();
    });
  }

 private:
  // On the connection's strand.
  void serve(Socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string() : ep.address().to_string();
    sock.set_option(tcp::no_delay(true), ec);
    if (tls_) {
      std::make_shared<HttpConn<TlsStream>>(TlsStream(PlainStream(std::move(sock)), *tls_), sh_, remote)->start();
    } else {
      std::make_shared<HttpConn<PlainStream>>(PlainStream(std::move(sock)), sh_, remote)->start();
    }
  }

  Shared& sh_;
  tcp::acceptor& acc_;
  asio::ssl::context* tls_;
  IoLoops& loops_;
  asio::steady_timer pause_;
};

// Calls `f` every `period` on the timer's strand, for as long as the timer lives.
void every(asio::steady_timer& t, std::chrono::milliseconds period, std::function<void()> f) {
  t.expires_after(period);
  t.async_wait([&t, period, f = std::move(f)](beast::error_code ec) mutable {
    if (ec) return;
    f();
    every(t, period, std::move(f));
  });
}

}  // namespace

Status run_server(const ServerOptions& opt) {
  if (auto st = base::create_dirs(opt.data_dir, true); !st) return std::unexpected(st.error().with_context("data folder"));
  auto store = Store::open(opt.data_dir / "relay.db");
  if (!store) return std::unexpected(store.error());
  for (const auto& [user, token] : opt.tokens)
    if (auto st = (*store)->add_token(token, user); !st) return st;

  try {
    // First made, last gone: what waits in its queue holds connections and handlers.
    IoLoops loops(opt.io_threads ? opt.io_threads
                                  : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4));
    const Strand core = loops.strand();
    asio::io_context ioc(1);  // the main thread waits here for the signal to stop
    std::optional<asio::ssl::context> tls;
    if (!opt.insecure) {
      TlsFiles files;
      if (opt.tls_cert) {
        files = {*opt.tls_cert, *opt.tls_key};
      } else {
        auto gen = ensure_generated_cert(opt.data_dir, opt.host);
        if (!gen) return std::unexpected(gen.error());
        files = *gen;
      }
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      beast::error_code ec;
      tls->use_certificate_chain_file(files.cert.string(), ec);
      if (ec) return base::fail("tls certificate " + files.cert.string() + ": " + ec.message());
      tls->use_private_key_file(files.key.string(), asio::ssl::context::pem, ec);
      if (ec) return base::fail("tls key " + files.key.string() + ": " + ec.message());
    }

    Hub hub(**store, base::system_clock(), opt.limits);
    auto meetings = MeetingTable::open(opt.data_dir / "relay.db");
    if (!meetings) return std::unexpected(meetings.error());
    Store& st = **store;
    WorkerPool* pool = nullptr;
    // Every password hash of the relay runs on these workers, never on the core.
    const HashWorkers hash_workers{[&pool](std::function<void()> job) { return pool->try_post(std::move(job)); },
                                   [core](std::function<void()> f) { asio::post(core, std::move(f)); }};
    PasswordGate gate(base::system_clock(), hash_workers.off_loop, hash_workers.on_loop);
    // After the gate and the loop: its threads end before either goes.
    WorkerPool hashers(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4), 32);
    pool = &hashers;
    MeetRooms rooms(**meetings, [&st](std::string_view t) { return st.user_for_token(t); }, base::system_clock(),
                    gate, opt.meet_limits);
    auto signer = Signer::load_or_create(opt.data_dir);
    if (!signer) return std::unexpected(signer.error());
    auto tunnel_store = TunnelStore::open(opt.data_dir / "relay.db");
    if (!tunnel_store) return std::unexpected(tunnel_store.error());
    TunnelApi tunnel{**tunnel_store, *signer, [] {
                       return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
                     }};
    auto friends = FriendsApi::open(
        opt.data_dir / "relay.db", [&st](std::string_view t) { return st.user_for_token(t); },
        [&hub](const std::string& id) { return hub.host_online(id); }, base::system_clock());
    if (!friends) return std::unexpected(friends.error());
    hub.watch_hosts([&f = **friends](const std::string& id, bool on, const std::string& name) { f.note_host(id, on, name); });
    auto account = AccountApi::open(opt.data_dir / "relay.db", [&st](std::string_view t) { return st.user_for_token(t); });
    if (!account) return std::unexpected(account.error());
    auto org = OrgApi::open(
        opt.data_dir / "relay.db", opt.data_dir / "setup-seal.key", [&st](std::string_view t) { return st.user_for_token(t); },
        *signer, [&hub](const std::string& id) { return hub.host_online(id); },
        [] { return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()); });
    if (!org) return std::unexpected(org.error());
    hook_org_api(hub, **org);
    auto releases = ReleasesApi::open(opt.data_dir, opt.releases_dir);
    if (!releases) return std::unexpected(releases.error());
    auto backgrounds = BackgroundsApi::open(opt.data_dir, [&st](std::string_view t) { return st.user_for_token(t); });
    if (!backgrounds) return std::unexpected(backgrounds.error());
    std::unique_ptr<MeetMedia> media;
    if (opt.media_listen) {
      auto m = MeetMedia::start(*opt.media_listen, [core, &rooms](uint64_t to, std::string text) {
        asio::post(core, [&rooms, to, text = std::move(text)] { rooms.send_to(to, text); });
      });
      if (!m) return std::unexpected(m.error());
      media = std::move(*m);
      rooms.set_media_hook([&media](std::string_view room, uint64_t from, std::string_view text) {
        media->on_message(room, from, text);
      });
      rooms.set_leave_hook([&media](uint64_t id) { media->on_leave(id); });
      std::fprintf(stderr, "od-relay: meeting media on udp port %u\n", unsigned(media->port()));
    }
    auto oauth = OauthApi::open(opt.data_dir / "relay.db", base::system_clock(), {}, hash_workers);
    if (!oauth) return std::unexpected(oauth.error());
    auto feedback = FeedbackApi::open(opt.data_dir / "relay.db", base::system_clock());
    if (!feedback) return std::unexpected(feedback.error());
    auto pending = PendingApi::open(opt.data_dir / "relay.db", **tunnel_store, *signer, tunnel.now);
    if (!pending) return std::unexpected(pending.error());
    Shared sh{core,      hub,         **store,     opt,         **meetings, rooms,     gate,      hash_workers, tunnel,
              **friends, **account, **org, **releases, **backgrounds, **oauth, **feedback, **pending};
    // Everything that needs a descriptor of its own is opened before the listening line:
    // whoever waits for that line may find the descriptors gone right after it.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    beast::error_code ec;
    auto addr = asio::ip::make_address(opt.host, ec);
    if (ec) return base::fail("--listen: not an IP address: " + opt.host);
    tcp::acceptor acc(loops.strand());
    tcp::endpoint ep(addr, opt.port);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail("listen on " + opt.host + ":" + std::to_string(opt.port) + ": " + ec.message());
    uint16_t port = acc.local_endpoint().port();
    std::string host = addr.is_v6() ? "[" + opt.host + "]" : opt.host;
    std::printf("od-relay: listening on %s://%s:%u/vn/ws (API %s://%s:%u/vn/)\n", tls ? "wss" : "ws", host.c_str(),
                port, tls ? "https" : "http", host.c_str(), port);
    std::fflush(stdout);
    std::fprintf(stderr, "od-relay: signing key %s\n", signer->public_hex().c_str());
    (*org)->set_public_base(std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/vn");
    (*releases)->set_public_base(std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/vn");
    std::fprintf(stderr, "od-relay: release key %s\n", (*releases)->public_hex().c_str());

    Listener listener(sh, acc, tls ? &*tls : nullptr, loops);
    asio::steady_timer ticker(core), switch_timer(core);
    TunnelSwitchWatch switch_watch(hub, **tunnel_store);
    // Both on the core: the answer settles what the watch owes the PC.
    (*pending)->on_answered([&switch_watch](const std::string& id) { switch_watch.asked(id); });
    loops.start();
    // The loop's threads use all of the above: they end before any of it goes.
    struct StopLoops {
      IoLoops& l;
      ~StopLoops() { l.stop(); }
    } stop_loops{loops};
    asio::post(core, [&] {
      every(ticker, std::chrono::milliseconds(250), [&] {
        hub.tick();
        rooms.tick();
      });
      every(switch_timer, std::chrono::seconds(2), [&] { switch_watch.poll(); });
    });
    asio::post(acc.get_executor(), [&] { listener.accept(); });
    signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
    ioc.run();
    loops.stop();
    rooms.set_media_hook({});
    rooms.set_leave_hook({});
  } catch (const std::exception& e) {
    return base::fail(std::string("od-relay: ") + e.what());
  }
  return base::ok();
}

}  // namespace relay
