// The signalling connection against a recording WebSocket server over TLS:
// exact outgoing messages, keep-alive timing, orderly leave, closing kinds,
// connect failures, the thread's life.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "meet/running.hpp"
#include "meet/signal/calls.hpp"
#include "meet/signal/connection.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace meetsig;

// Accepts one WebSocket client over TLS and records what it sends.
class WireServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back. The accept is not repeated,
  // so one server takes one client and a test that connects again needs a new server.
  explicit WireServer(const testing_relay::TestCa& ca) : ctx_(asio::ssl::context::tls_server), acc_(io_) {
    ctx_.use_certificate_chain_file(ca.cert.string());
    ctx_.use_private_key_file(ca.key.string(), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    acc_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      ws_.emplace(std::move(s), ctx_);
      ws_->next_layer().async_handshake(asio::ssl::stream_base::server, [this](beast::error_code ec) {
        if (ec) return;
        ws_->async_accept([this](beast::error_code ec) {
          if (ec) return;
          read();
        });
      });
    });
    // Started after the accept is pending: with no work queued, run() would return at once and the
    // server would not answer.
    th_ = std::thread([this] { io_.run(); });
  }
  // The join must finish before the members go, because handlers on th_ use ws_, buf_ and mu_, and
  // destroying a joinable std::thread terminates the process.
  ~WireServer() {
    io_.stop();
    th_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

  // Queued: one write at a time on the stream.
  void send(std::string text) {
    // Posting moves the work to th_, the thread that owns out_ and ws_. A queue length of 1 after
    // the push means no write is running; otherwise the completion handler in write_next() picks
    // the text up. Call it only once the join has been seen with wait(1), since ws_ is empty until
    // a client is accepted.
    asio::post(io_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (out_.size() == 1) write_next();
    });
  }
  // Waits until `n` messages arrived; a copy of all of them.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> wait(size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    // Reaching the limit is not an error here: the copy may hold fewer than `n` messages, so
    // callers check its size. The count runs from the start of the connection, with the join as
    // message 1.
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  bool wait_closed(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    // Set by a failed read, whether the client closed properly or the connection just broke;
    // close_frame_seen() tells the two apart.
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }
  bool close_frame_seen() {
    std::lock_guard lk(mu_);
    return close_frame_;
  }

 private:
  void write_next() {
    ws_->text(true);
    // The buffer only points at out_.front(), so the text stays in the queue until the write
    // completes. Pushing to the back of a deque meanwhile does not move it.
    ws_->async_write(asio::buffer(out_.front()), [this](beast::error_code, std::size_t) {
      out_.pop_front();
      if (!out_.empty()) write_next();
    });
  }
  void read() {
    ws_->async_read(buf_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lk(mu_);
      if (ec) {
        closed_ = true;
        // Beast reports error::closed when the WebSocket closing handshake took place; a bare TCP
        // or TLS end gives another error.
        close_frame_ = ec == websocket::error::closed;
        cv_.notify_all();
        return;
      }
      got_.emplace_back(beast::buffers_to_string(buf_.data()), std::chrono::steady_clock::now());
      // async_read appends to the buffer, so without this the next message would come out glued to
      // this one.
      buf_.consume(buf_.size());
      cv_.notify_all();
      // Posted rather than called, so the next read starts after this handler has released mu_.
      asio::post(io_, [this] { read(); });
    });
  }

  // Declared first, and so destroyed last: the acceptor and the stream both refer to it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acc_;
  // Optional because the stream can only be built around the accepted socket.
  std::optional<websocket::stream<asio::ssl::stream<tcp::socket>>> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::thread th_;
  // Guards got_, closed_ and close_frame_, which th_ writes and the test thread reads. The other
  // members used by the handlers need no lock, as they stay on th_ once it runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> got_;
  bool closed_ = false, close_frame_ = false;
};

// Counts by thread name as the kernel shows it in /proc, which works on Linux only. A thread that
// ends between readdir and the open leaves `name` empty and is not counted.
int meetsig_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      if (name == "meetsig") ++n;
    }
    closedir(d);
  }
  return n;
}

// Member order matters: the CA is made inside `dir`, and `env` is constructed before the
// constructor body changes the variables. OpenSSL's default verify paths honour SSL_CERT_FILE, and
// the new HOME keeps a real account file out of the tests.
struct Wire : ::testing::Test {
  testsupport::TempDir dir{"od-meet-wire"};
  testing_relay::TestCa ca{dir.path};
  testsupport::EnvGuard env{{"SSL_CERT_FILE", "HOME", "APPDATA", "VN_CONFIG", "VN_ALLOW_INSECURE_RELAY"}};
  Wire() {
    setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
  }
  // Released links end their threads by themselves; none may outlive the test process's statics.
  void TearDown() override {
    // Polls for up to 10 s (1000 times 10 ms), since a thread may still be winding down when the
    // test body returns.
    for (int i = 0; i < 1000 && meetsig_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(meetsig_threads(), 0);
  }
  // Stores a session under the test's HOME; its token then appears in the join message. The token
  // is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  void account(const std::string& token) {
    std::filesystem::create_directories(dir.path / ".config/vantora");
    ASSERT_TRUE(base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                        R"({"user":"u","token":")" + token + R"(","synced":0})"));
  }
  // Every event until Getrennt (or the limit).
  static std::vector<MeetEvent> until_end(MeetSigLink& l, std::chrono::milliseconds limit = 30s) {
    std::vector<MeetEvent> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Takes events off the queue, so a second call sees only later ones. At the limit the list
      // comes back without a Getrennt at its end.
      if (auto e = l.events.try_recv()) {
        out.push_back(*e);
        if (std::holds_alternative<ev::Getrennt>(*e)) break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return out;
  }
  // An orderly end has an empty text, so a missing end needs a marker of its own to be told apart
  // from it.
  static std::string end_text(const std::vector<MeetEvent>& v) {
    if (v.empty() || !std::holds_alternative<ev::Getrennt>(v.back())) return "<no end>";
    return std::get<ev::Getrennt>(v.back()).text;
  }
};

TEST_F(Wire, JoinFirstThenCommandsAndAnOrderlyLeave) {
  account("tok-123");
  WireServer srv(ca);
  auto link = connect("https://127.0.0.1:" + std::to_string(srv.port()) + "/", "room1", "pw", "Anna", "", true, true);
  ASSERT_TRUE(link);
  auto got = srv.wait(1);
  ASSERT_GE(got.size(), 1u);
  // Compared as a whole string, so key order and spacing count as well as the values.
  EXPECT_EQ(got[0].first,
            R"({"caps":{"codecs":[],"e2e":true,"e2e_ver":2,"remote":true,"rtc_control":true,"simulcast":false},)"
            R"("name":"Anna","pass":"pw","room":"room1","t":"join","token":"tok-123","v":1,"vnid":""})");
  // Read without polling, so the state has to be set by the time the join has reached the server.
  EXPECT_TRUE(snapshot_state(link->state).verbunden);
  send_chat(link->commands, "abc");
  send_lobby_command(link->commands, "admit", 4);
  got = srv.wait(3);
  // Join, chat and lobby make three. The exact count holds because the default keep-alive of 15 s
  // puts no ping in between.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, R"({"t":"chat","text":"abc","v":1})");
  EXPECT_EQ(got[2].first, R"({"action":"admit","peer":4,"t":"lobby","v":1})");
  EXPECT_EQ(meetsig_threads(), 1);
  link->commands.send(cmd::Leave{});
  auto evs = until_end(*link);
  EXPECT_EQ(end_text(evs), "");
  got = srv.wait(4);
  EXPECT_EQ(got.back().first, R"({"t":"leave","v":1})");
  EXPECT_TRUE(srv.wait_closed());
  EXPECT_TRUE(srv.close_frame_seen()) << "leave is followed by a close frame";
  auto st = snapshot_state(link->state);
  EXPECT_FALSE(st.verbunden);
  EXPECT_EQ(st.raum, "room1");
  // Commands after the end vanish; the thread is gone.
  send_chat(link->commands, "zu spät");
  // The last event can arrive before the thread is gone, hence the wait before the count.
  for (int i = 0; i < 1000 && meetsig_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(meetsig_threads(), 0);
}

// account() is not called, so the fresh HOME has no account file. The join still carries the token
// key, with an empty value.
TEST_F(Wire, WithoutASessionTheTokenIsEmpty) {
  WireServer srv(ca);
  auto link = connect("https://127.0.0.1:" + std::to_string(srv.port()), "r", "", "n", "123", false, false);
  ASSERT_TRUE(link);
  auto got = srv.wait(1);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].first.find(R"("token":"")"), std::string::npos);
  EXPECT_NE(got[0].first.find(R"("e2e_ver":0)"), std::string::npos);
}

TEST_F(Wire, KeepAliveRunsOnItsPeriodAfterTheJoin) {
  WireServer srv(ca);
  ConnectOptions o;
  o.timing.keepalive = 300ms;
  auto link = connect("https://127.0.0.1:" + std::to_string(srv.port()), "r", "", "n", "", false, false, o);
  ASSERT_TRUE(link);
  // Three messages are the join and two pings, which gives two intervals to measure.
  auto got = srv.wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, R"({"nonce":1,"t":"ping","v":1})");
  auto first = got[1].second - got[0].second, second = got[2].second - got[1].second;
  // Times are taken on arrival at the server, so delivery jitter can shorten an interval; the
  // lower bounds sit 20 ms and 50 ms under the 300 ms period.
  EXPECT_GE(first, 280ms) << "the first ping leaves one period after join, not at once";
  EXPECT_LT(first, 3s) << "not held back for long";
  EXPECT_GE(second, 250ms);
  // Left untouched to pin the defaults, which the shortened timings in these tests would otherwise
  // hide.
  ConnectOptions d;
  EXPECT_EQ(d.timing.keepalive, 15s);
  EXPECT_EQ(d.timing.connect_limit, 10s);
  EXPECT_EQ(d.timing.round_pause, 600ms);
}

TEST_F(Wire, ReleasingTheLinkSendsLeave) {
  WireServer srv(ca);
  {
    auto link = connect("https://127.0.0.1:" + std::to_string(srv.port()), "r", "", "n", "", false, false);
    ASSERT_TRUE(link);
    // Without this wait the link could be released before its join had gone out, and the leave
    // would not be message 2.
    srv.wait(1);
  }
  auto got = srv.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, R"({"t":"leave","v":1})");
  EXPECT_TRUE(srv.wait_closed());
  for (int i = 0; i < 1000 && meetsig_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(meetsig_threads(), 0);
}

TEST_F(Wire, ClosingServerKinds) {
  // All three messages carry the same code, yet only "denied" may set `expired`, so the kind has
  // to decide and not the code.
  for (std::string kind : {"denied", "kicked", "ended"}) {
    WireServer srv(ca);
    auto link = connect("https://127.0.0.1:" + std::to_string(srv.port()), "r", "", "n", "", false, false);
    ASSERT_TRUE(link);
    // send() needs the accepted stream, and the arrived join proves that it exists.
    srv.wait(1);
    srv.send(R"({"t":"error","code":"x","msg":"weiter"})");
    srv.send(R"({"t":")" + kind + R"(","code":"abgelaufen","msg":"m"})");
    auto evs = until_end(*link);
    EXPECT_EQ(end_text(evs), "") << kind;
    // The error, at least one event for the closing message, and the final Getrennt.
    ASSERT_GE(evs.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::FriendError>(evs[0])) << "error does not end the connection";
    EXPECT_TRUE(srv.wait_closed()) << kind;
    EXPECT_TRUE(srv.close_frame_seen()) << kind;
    EXPECT_EQ(snapshot_state(link->state).expired, kind == "denied");
  }
}

TEST_F(Wire, ConnectFailuresEndWithTheirTexts) {
  ConnectOptions o;
  o.timing.connect_limit = 300ms;
  o.timing.round_pause = 100ms;
  auto end_of = [&](const std::string& url) {
    auto link = connect(url, "r", "", "n", "", false, false, o);
    EXPECT_TRUE(link);
    auto evs = until_end(*link);
    auto st = snapshot_state(link->state);
    EXPECT_FALSE(st.verbunden);
    EXPECT_EQ(st.last_error, end_text(evs));
    return end_text(evs);
  };
  // A closed port.
  uint16_t closed_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this block, so the port was free a moment ago and now
    // refuses connections.
    closed_port = a.local_endpoint().port();
  }
  std::string t = end_of("https://127.0.0.1:" + std::to_string(closed_port));
  // Only the beginning is compared, because the system's own reason follows. A refusal must not be
  // reported as "keine Antwort", the text for a timeout.
  EXPECT_TRUE(t.starts_with("no connection to 127.0.0.1 (127.0.0.1:" + std::to_string(closed_port) + " : ")) << t;
  EXPECT_EQ(t.find("keine Antwort"), std::string::npos) << t;
  // A listener whose accept queue is full: the kernel drops further SYNs.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 Linux still queues one finished connection, so several fillers are needed
  // to be sure that the queue is full.
  ASSERT_EQ(listen(l, 0), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since the connects the kernel leaves unanswered would otherwise hang the test.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The argument types select the socket call here; the calls with an address string go to
    // meetsig's connect.
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  t = end_of("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(t, "no connection to 127.0.0.1 (127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " : keine Antwort)");
  // 300 ms limit, 100 ms pause and 300 ms limit make 700 ms; the bound leaves 50 ms for timer
  // slack.
  EXPECT_GE(took, 650ms) << "two rounds of the limit and the pause between them";
  for (int s : fillers) close(s);
  close(l);
  // A name without address, a missing scheme, plain ws:// without the switch.
  t = end_of("https://name.invalid");
  EXPECT_FALSE(t.empty());
  EXPECT_FALSE(t.starts_with("no connection")) << "a failed lookup ends with the lookup's error";
  t = end_of("http://127.0.0.1:1");
  EXPECT_NE(t.find("VN_ALLOW_INSECURE_RELAY"), std::string::npos) << t;
}

// Connecting a meeting: the own PC ID decides the control caps, the key text the
// end-to-end flag; without an audio engine the meeting goes on and says so.
TEST_F(Wire, ConnectMeetingCapsKeyAndJoin) {
  setenv("VN_CONFIG", (dir.path / "cfg").c_str(), 1);
  std::filesystem::create_directories(dir.path / "cfg");
  ASSERT_TRUE(base::write_file_atomic(dir.path / "cfg/meet-video-quality", "low"));
  // Eight digits leave `remote` false, nine make it true, and the ID is sent as typed, spaces
  // included. In the third row `offer` is false: the ID is withheld, but `remote` stays true. A
  // key of 43 characters turns e2e on; one of 42 does not, and the meeting still connects.
  struct Case {
    const char* own_id;
    bool offer;
    std::optional<std::string> key;
    const char* vnid_sent;
    bool remote, e2e;
  } cases[] = {
      {"12345678", true, std::nullopt, "12345678", false, false},
      {"123 456 789", true, std::string(43, 'A'), "123 456 789", true, true},
      {"1234567890", false, std::string(42, 'A'), "", true, false},
  };
  for (const auto& c : cases) {
    WireServer srv(ca);
    auto conn = meetui::connect_meeting("https://127.0.0.1:" + std::to_string(srv.port()), "raum", "pw", "Anna",
                                        c.own_id, c.offer, std::nullopt, std::nullopt, c.key);
    ASSERT_TRUE(conn) << c.own_id;
    EXPECT_EQ(conn->e2e, c.e2e) << c.own_id;
    EXPECT_TRUE(conn->status_text.starts_with("Kein Ton-Gerät: ")) << conn->status_text;
    // Checked before join_room(), which shows that connect_meeting() itself sends the join.
    auto got = srv.wait(1);
    ASSERT_FALSE(got.empty());
    auto j = nlohmann::json::parse(got[0].first);
    EXPECT_EQ(j["vnid"], c.vnid_sent) << c.own_id;
    EXPECT_EQ(j["caps"]["remote"], c.remote) << c.own_id;
    EXPECT_EQ(j["caps"]["e2e"], c.e2e) << c.own_id;
    // `conn` is moved from and must not be used below. `rt` is destroyed before `srv`, so the
    // server is still there when the meeting ends.
    auto rt = meetui::join_room(std::move(*conn));
    EXPECT_EQ(rt.log, std::vector<std::string>{"Raum raum - Beitritt laeuft"});
    EXPECT_EQ(rt.offers_control, c.offer);
    // "low" in the file reads as setting 1 and quality 0; with the file removed, further down, the
    // pair is 0 and 1.
    EXPECT_EQ(rt.video_quality_setting, 1);
    EXPECT_EQ(rt.video_quality, 0);
    EXPECT_TRUE(rt.show_share_frame);
    EXPECT_FALSE(rt.audio);
  }
  // The presence of this file with "1" in it turns the share frame off; the loop above ran without
  // it and had the frame on.
  ASSERT_TRUE(base::write_file_atomic(dir.path / "cfg/meet-rahmen-aus", "1"));
  std::filesystem::remove(dir.path / "cfg/meet-video-quality");
  WireServer srv(ca);
  auto conn = meetui::connect_meeting("https://127.0.0.1:" + std::to_string(srv.port()), "r", "", "n", "", false,
                                      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(conn);
  auto rt = meetui::join_room(std::move(*conn));
  EXPECT_FALSE(rt.show_share_frame);
  EXPECT_EQ(rt.video_quality_setting, 0);
  EXPECT_EQ(rt.video_quality, 1);
}

TEST(MeetAddress, WebSocketAddressAndPortRules) {
  // Trailing slashes are dropped before /ws is added, a base path is kept, and an address without
  // a scheme counts as https.
  EXPECT_EQ(ws_address("https://h.example:8443/base/"), "wss://h.example:8443/base/ws");
  EXPECT_EQ(ws_address("http://h.example//"), "ws://h.example/ws");
  EXPECT_EQ(ws_address("h.example"), "wss://h.example/ws");
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
  } cases[] = {{"wss://h.example:8443/base/ws", true, "h.example", 8443}, {"ws://h.example/ws", false, "h.example", 80},
               {"wss://h.example/ws", true, "h.example", 443},           {"ws://h:/ws", false, "h", 443},
               {"ws://h:70000/ws", false, "h", 443},                     {"ws://h:8a/ws", false, "h:8a", 80},
               {"wss://[::1]:9/ws", true, "[::1]", 9}};
  for (const auto& c : cases) {
    auto t = parse_ws_target(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  auto bad = parse_ws_target("ftp://x/ws");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Adresse ohne Schema: ftp://x/ws");
  // Public IPv4 addresses come first, then private and loopback ones, then IPv6.
  EXPECT_EQ(rank_candidates({"10.0.0.5", "2001:db8::1", "198.51.100.7"}),
            (std::vector<std::string>{"198.51.100.7", "10.0.0.5", "2001:db8::1"}));
  EXPECT_EQ(rank_candidates({"127.0.0.1", "172.20.1.1", "172.32.0.1", "192.168.1.1", "8.8.8.8"}),
            (std::vector<std::string>{"172.32.0.1", "8.8.8.8", "127.0.0.1", "172.20.1.1", "192.168.1.1"}));
}

}  // namespace
