// What od-relay holds per connection: each role may send messages up to its own limit
// and no more, and 2,000 connections that each send their largest allowed message and
// stay connected keep the relay's memory bounded while it goes on answering.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "net/relay_msg.hpp"
#include "tests/relay/password_flood.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnpairedMax = 16 * 1024, kMeetingMax = 64 * 1024, kPairedMax = 16u << 20;

// A WebSocket client on a bare socket: masked frames out (with a zero key, so a large
// payload goes out as it is), the server's frames in.
struct RawWs {
  flood::Sock sock;
  int fd = -1;

  static std::optional<RawWs> open(int port, const std::string& path) {
    RawWs ws;
    ws.sock = flood::dial("127.0.0.1", port);
    ws.fd = ws.sock.get();
    if (!ws.sock) return std::nullopt;
    if (!ws.send_all("GET " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
      return std::nullopt;
    // The server says nothing before the client's first message: the answer ends the bytes.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char c;
      if (!ws.read_exact(&c, 1, 5s)) return std::nullopt;
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 101")) return std::nullopt;
    return ws;
  }

  static std::string frame(bool text, std::size_t n, char fill = 'x') {
    std::string f(1, char(text ? 0x81 : 0x82));
    if (n < 126) {
      f += char(0x80 | n);
    } else if (n < 65536) {
      f += char(0x80 | 126);
      f += char(n >> 8);
      f += char(n & 0xff);
    } else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    f.append(4, '\0');  // the mask key
    f.append(n, fill);
    return f;
  }

  bool send_all(std::string_view s) const { return flood::send_all(fd, std::string(s)); }
  bool text(std::string_view s) const {
    std::string f = frame(true, s.size());
    f.replace(f.size() - s.size(), s.size(), s);
    return send_all(f);
  }

  bool read_exact(char* out, std::size_t n, std::chrono::milliseconds limit) const {
    auto end = Clock::now() + limit;
    for (std::size_t at = 0; at < n;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
      ssize_t got = ::recv(fd, out + at, n - at, 0);
      if (got <= 0) return false;
      at += std::size_t(got);
    }
    return true;
  }

  // The next data message from the server, its fragments joined (control frames
  // skipped); none once it closed.
  std::optional<std::pair<int, std::string>> next(std::chrono::milliseconds limit = 5s) const {
    int kind = 0;
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!read_exact(reinterpret_cast<char*>(h), 2, limit)) return std::nullopt;
      uint64_t n = h[1] & 0x7f;
      if (n >= 126) {
        unsigned char e[8];
        const int k = n == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(e), std::size_t(k), limit)) return std::nullopt;
        n = 0;
        for (int i = 0; i < k; ++i) n = n << 8 | e[i];
      }
      std::string payload(n, '\0');
      if (n && !read_exact(payload.data(), n, limit)) return std::nullopt;
      const int op = h[0] & 0x0f;
      if (op == 8) return std::nullopt;
      if (op >= 8) continue;
      if (op != 0) kind = op;
      message += payload;
      if (h[0] & 0x80) return std::pair{kind, std::move(message)};
    }
  }
  static std::string kind_of(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("t") && j["t"].is_string() ? j["t"].get<std::string>() : std::string();
  }
  std::string next_kind(std::chrono::milliseconds limit = 5s) const {
    auto f = next(limit);
    return f && f->first == 1 ? kind_of(f->second) : std::string();
  }
  // The partner's next binary message; the relay's own texts on the way are passed over.
  // None once the time is up, the connection closed or the relay said the session ended.
  std::optional<std::string> next_binary(std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (f->first == 2) return std::move(f->second);
      if (kind_of(f->second) == "peer_gone") return std::nullopt;
    }
  }

  // Still connected: the relay neither closed nor reset it (what it sent is not read).
  bool open_still() const {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
  }
};

// A host on its control connection: registered, its ID.
std::optional<std::pair<RawWs, std::string>> host(int port, int n) {
  auto ws = RawWs::open(port, "/vn/ws");
  std::string secret(64, 'a');
  secret.replace(0, std::to_string(n).size(), std::to_string(n));
  if (!ws || !ws->text(net::host_register_text(secret, "PC " + std::to_string(n), false))) return std::nullopt;
  auto f = ws->next();
  auto j = f ? nlohmann::json::parse(f->second, nullptr, false) : nlohmann::json();
  if (!j.is_object() || j.value("t", "") != "registered" || !j["id"].is_string()) return std::nullopt;
  return std::pair{std::move(*ws), j["id"].get<std::string>()};
}

// A remote session: the host's control connection and the viewer, paired.
std::optional<std::pair<RawWs, RawWs>> session(int port, int n) {
  auto h = host(port, n);
  if (!h) return std::nullopt;
  auto viewer = RawWs::open(port, "/vn/ws");
  if (!viewer || !viewer->text(net::connect_text(h->second, ""))) return std::nullopt;
  if (h->first.next_kind() != "incoming" || viewer->next_kind() != "paired") return std::nullopt;
  return std::pair{std::move(h->first), std::move(*viewer)};
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

bool health_ok(int port) {
  auto c = flood::dial("127.0.0.1", port);
  return c && flood::send_all(c.get(), flood::get_text("/vn/health")) &&
         flood::read_reply(c.get(), std::chrono::seconds(2)).status == 200;
}

// Each role's largest message passes and one byte more ends the connection; a paired
// session's large binary arrives whole.
TEST(RelayMemory, EachRoleMaySendUpToItsOwnLimit) {
  RelayProcess relay({"--insecure"});
  const int port = relay.port();
  struct Case {
    const char* what;
    std::string path;
    bool registered;
    std::size_t size;
    bool stays;
  };
  for (const Case& c : std::vector<Case>{
           {"unregistered, largest text", "/vn/ws", false, kUnpairedMax, true},
           {"unregistered, one byte more", "/vn/ws", false, kUnpairedMax + 1, false},
           {"host, largest text", "/vn/ws", true, kUnpairedMax, true},
           {"host, one byte more", "/vn/ws", true, kUnpairedMax + 1, false},
           {"meeting, largest text", "/ws", false, kMeetingMax, true},
           {"meeting, one byte more", "/ws", false, kMeetingMax + 1, false},
       }) {
    SCOPED_TRACE(c.what);
    std::optional<RawWs> ws;
    if (c.registered) {
      auto h = host(port, int(c.size));
      ASSERT_TRUE(h);
      ws = std::move(h->first);
    } else {
      ws = RawWs::open(port, c.path);
    }
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_all(RawWs::frame(true, c.size)));
    // Nothing it may get back (a meeting's "join first") is a message of its own size.
    bool ended = false;
    for (auto end = Clock::now() + 1500ms; Clock::now() < end && !ended;)
      if (!ws->next(300ms) && !ws->open_still()) ended = true;
    EXPECT_EQ(!ended, c.stays);
  }

  auto s = session(port, 1);
  ASSERT_TRUE(s);
  auto& [control, viewer] = *s;
  std::string big = RawWs::frame(false, 4u << 20, 'v');
  std::thread sender([&] { viewer.send_all(big); });
  auto got = control.next_binary(20s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), std::size_t(4u << 20));
  EXPECT_TRUE(*got == std::string(4u << 20, 'v'));
  // A text in a paired session keeps the small limit.
  ASSERT_TRUE(viewer.send_all(RawWs::frame(true, kUnpairedMax + 1)));
  EXPECT_FALSE(viewer.next(3s));
  EXPECT_FALSE(viewer.open_still());
}

// A request body without a token stays small (no endpoint takes more); with one it may
// be as large as the relay allows.
TEST(RelayMemory, RequestBodiesWithoutATokenStaySmall) {
  RelayProcess relay({"--insecure", "--token", "alice:tok-1"});
  auto post = [&](std::size_t size, const std::string& auth) {
    auto c = flood::dial("127.0.0.1", relay.port());
    std::string req = "POST /vn/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                      "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
    if (!c) return 0;
    flood::send_all(c.get(), req);
    return flood::read_reply(c.get(), std::chrono::seconds(10)).status;
  };
  EXPECT_EQ(post(128 * 1024, ""), 401);
  EXPECT_EQ(post(128 * 1024 + 1, ""), 413);
  EXPECT_EQ(post(4u << 20, "Authorization: Bearer tok-1\r\n"), 200);
}

// Sends `s` in pieces with a pause between them, as a client on a slow line would;
// false once a send fails (the relay closed or reset the connection).
bool send_in_pieces(int fd, std::string_view s, std::size_t piece, std::chrono::milliseconds pause) {
  for (std::size_t at = 0; at < s.size(); at += piece) {
    if (!flood::send_all(fd, std::string(s.substr(at, piece)))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, int(limit.count())) == 1;
}

// A body the relay refuses before reading it is still on its way when the answer goes
// out: the client sends the rest without a reset and then reads the 413 and an orderly
// end, whether the body was too large by its Content-Length, with or without a token, or
// chunked and cut on the way.
TEST(RelayMemory, ARefusedBodyMaySendItsRestAndTheAnswerArrives) {
  RelayProcess relay({"--insecure", "--token", "alice:tok-1"});
  auto chunked = [](std::size_t n) {
    std::string b;
    for (std::size_t at = 0; at < n; at += 8192) b += "2000\r\n" + std::string(8192, 'c') + "\r\n";
    return b + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string head, body;
    bool answer_first;  // the answer comes at the header: the rest is sent after it is there
  };
  for (const Case& c : std::vector<Case>{
           {"no token, Content-Length over 128 KiB", "Content-Length: 200000\r\n", std::string(200000, 'x'), true},
           {"token, Content-Length over 16 MiB", "Authorization: Bearer tok-1\r\nContent-Length: 16777217\r\n",
            std::string(300000, 'y'), true},
           {"no token, chunked beyond 128 KiB", "Transfer-Encoding: chunked\r\n", chunked(300000), false},
       }) {
    SCOPED_TRACE(c.what);
    auto conn = flood::dial("127.0.0.1", relay.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(flood::send_all(conn.get(), "POST /vn/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + "\r\n"));
    if (c.answer_first) {
      ASSERT_TRUE(readable_within(conn.get(), 10s)) << "no answer at the header";
    }
    EXPECT_TRUE(send_in_pieces(conn.get(), c.body, 16 * 1024, 5ms)) << "the relay reset the connection";
    auto reply = flood::read_reply(conn.get(), std::chrono::seconds(10));
    EXPECT_EQ(reply.status, 413);
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(j.is_object() ? j.value("error", "") : reply.body, "too_large");
    char c1;
    EXPECT_EQ(::recv(conn.get(), &c1, 1, 0), 0) << "no orderly end: " << std::strerror(errno);
  }
}

// What the relay reads of a refused body has its bounds: a client that goes on sending
// without end is cut after a few MiB at most (socket buffers included), one that trickles
// its body is cut after a short while, not held for as long as it likes.
TEST(RelayMemory, ARefusedBodyIsReadOnlyWithinItsBounds) {
  RelayProcess relay({"--insecure"});
  auto refused = [&] {
    auto conn = flood::dial("127.0.0.1", relay.port());
    if (!conn || !flood::send_all(conn.get(), "POST /vn/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                              "1073741824\r\n\r\n"))
      return flood::Sock();
    return readable_within(conn.get(), 10s) ? std::move(conn) : flood::Sock();
  };
  const auto limit = 30s;
  {
    auto conn = refused();
    ASSERT_TRUE(conn);
    const std::string piece(256 * 1024, 'z');
    std::size_t sent = 0;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && flood::send_all(conn.get(), piece)) sent += piece.size();
    EXPECT_LT(Clock::now(), end) << "a client sending without end was never cut";
    EXPECT_LT(sent, std::size_t(64u << 20)) << "the relay read on for " << (sent >> 20) << " MiB";
  }
  {
    auto conn = refused();
    ASSERT_TRUE(conn);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && flood::send_all(conn.get(), "t")) std::this_thread::sleep_for(50ms);
    EXPECT_LT(Clock::now(), end) << "a trickling client was held for good";
  }
  EXPECT_TRUE(health_ok(relay.port()));
}

// An HTTP client on a bare socket, plain or over TLS (the relay's generated certificate is
// not checked).
struct HttpClient {
  flood::Sock sock;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};

  static std::optional<HttpClient> open(int port, bool tls) {
    HttpClient c;
    c.sock = flood::dial("127.0.0.1", port);
    if (!c.sock) return std::nullopt;
    timeval tv{10, 0};  // no read waits longer, also inside a TLS record
    ::setsockopt(c.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls) return c;
    c.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!c.ctx) return std::nullopt;
    // The relay ends a refused request below TLS: its end counts as the end.
    SSL_CTX_set_options(c.ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    c.ssl.reset(SSL_new(c.ctx.get()));
    if (!c.ssl || SSL_set_fd(c.ssl.get(), c.sock.get()) != 1 || SSL_connect(c.ssl.get()) != 1) return std::nullopt;
    return c;
  }
  bool send(std::string_view s) const {
    if (!ssl) return flood::send_all(sock.get(), std::string(s));
    for (std::size_t at = 0; at < s.size();) {
      const int n = SSL_write(ssl.get(), s.data() + at, int(std::min<std::size_t>(s.size() - at, 1 << 20)));
      if (n <= 0) return false;
      at += std::size_t(n);
    }
    return true;
  }
  // Some bytes within `limit`: their count, 0 at the far side's orderly end, -1 otherwise.
  long read_some(char* out, std::size_t n, std::chrono::milliseconds limit) const {
    if (!ssl || SSL_pending(ssl.get()) == 0) {
      pollfd p{sock.get(), POLLIN, 0};
      if (poll(&p, 1, int(limit.count())) != 1) return -1;
    }
    if (!ssl) return long(::recv(sock.get(), out, n, 0));
    const int got = SSL_read(ssl.get(), out, int(n));
    if (got > 0) return got;
    return SSL_get_error(ssl.get(), got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  // One answer with Content-Length framing; status 0 when none came within the time.
  flood::HttpReply reply(std::chrono::seconds limit = 10s) const {
    flood::HttpReply r;
    std::string buf;
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto hdr = buf.find("\r\n\r\n"); hdr != std::string::npos) {
        std::string head = buf.substr(0, hdr), lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const auto cl = lower.find("content-length: ");
        const std::size_t need = hdr + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
        if (buf.size() >= need) {
          r.head = head;
          r.status = std::stoi(head.substr(9, 3));
          r.body = buf.substr(hdr + 4, need - hdr - 4);
          return r;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      char chunk[4096];
      const long n = left > 0ms ? read_some(chunk, sizeof chunk, left) : -1;
      if (n <= 0) return {};
      buf.append(chunk, std::size_t(n));
    }
  }
  bool ended_in_order() const {
    char c;
    return read_some(&c, 1, 5s) == 0;
  }
};

// A request whose header is `size` bytes long in all (request line, fields and the empty line).
std::string request_of(std::size_t size) {
  const std::string head = "GET /vn/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ", tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A request header over the relay's 16 KiB is answered with 431 and an orderly end, over
// plain TCP and TLS; one just within the limit is served; a header that never ends is cut,
// whether it comes fast (the 431, then the drain's bounds) or trickles (the request's time
// limit); and the relay goes on answering.
TEST(RelayMemory, AnOverLargeRequestHeaderIsAnswered431AndCutWithinBounds) {
  // A TLS write to a connection the relay has closed must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  struct Transport {
    const char* what;
    bool tls;
    RelayProcess relay;
    std::atomic<bool> trickle_cut{false};
    std::thread trickler;
    ~Transport() {
      if (trickler.joinable()) trickler.join();
    }
  };
  Transport plain{"plain", false, RelayProcess({"--insecure"})}, tls{"TLS", true, RelayProcess({})};
  // The tricklers run beside the rest: the request's time limit takes its 30 s.
  for (Transport* tr : {&plain, &tls}) {
    tr->trickler = std::thread([tr] {
      auto c = HttpClient::open(tr->relay.port(), tr->tls);
      if (!c || !c->send("GET /vn/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) return;
      for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
        // The relay's end, whatever it sent before (a TLS session ticket stays unread).
        pollfd p{c->sock.get(), POLLRDHUP, 0};
        if (!c->send("s") || poll(&p, 1, 50) == 1) {
          tr->trickle_cut = true;
          return;
        }
      }
    });
  }
  for (Transport* tr : {&plain, &tls}) {
    SCOPED_TRACE(tr->what);
    const int port = tr->relay.port();
    for (auto [size, status] : std::vector<std::pair<std::size_t, int>>{{16 * 1024 - 256, 200}, {17 * 1024, 431}}) {
      SCOPED_TRACE(size);
      auto c = HttpClient::open(port, tr->tls);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->send(request_of(size)));
      auto r = c->reply();
      EXPECT_EQ(r.status, status) << r.head;
      if (status == 431) {
        EXPECT_NE(r.head.find("431 Request Header Fields Too Large"), std::string::npos) << r.head;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.is_object() ? j.value("error", "") : r.body, "too_large");
        EXPECT_TRUE(c->ended_in_order());
      } else {
        // Within the limit the connection stays for the next request.
        ASSERT_TRUE(c->send(flood::get_text("/vn/health")));
        EXPECT_EQ(c->reply().status, 200);
      }
    }

    // One that goes on sending its header without end gets its answer and is cut after a
    // few MiB at most (socket buffers included).
    {
      auto c = HttpClient::open(port, tr->tls);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->send("GET /vn/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Endless: "));
      const std::string piece(64 * 1024, 'e');
      std::size_t sent = 0;
      const auto end = Clock::now() + 30s;
      while (Clock::now() < end && c->send(piece)) sent += piece.size();
      EXPECT_LT(Clock::now(), end) << "a header without end was never cut";
      EXPECT_LT(sent, std::size_t(64u << 20)) << "the relay read on for " << (sent >> 20) << " MiB";
    }
    auto c = HttpClient::open(port, tr->tls);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(flood::get_text("/vn/health")));
    EXPECT_EQ(c->reply().status, 200);
  }
  for (Transport* tr : {&plain, &tls}) {
    tr->trickler.join();
    EXPECT_TRUE(tr->trickle_cut) << tr->what << ": a trickled header was held for good";
  }
}

// 2,000 connections each send the largest message their role allows and stay: 600 that
// never register and 600 hosts (16 KiB texts), 400 meeting connections (64 KiB texts)
// and 100 paired sessions whose two ends each send 16 MiB to a partner that reads
// nothing. od-relay's peak RSS stays under 512 MB, and it still answers its health
// request and pairs a new session; the connections that broke no limit are still open.
TEST(RelayMemory, TwoThousandConnectionsWithTheirLargestMessagesStayUnder512MB) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, rlim_t(2300)) << "this test needs 2,300 descriptors";
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  RelayProcess relay({"--insecure"});
  const int port = relay.port();
  const long start_kib = status_kib(relay.pid(), "VmRSS:");

  std::vector<RawWs> small;
  for (int i = 0; i < 600; ++i) {
    auto ws = RawWs::open(port, "/vn/ws");
    ASSERT_TRUE(ws) << "unregistered " << i;
    small.push_back(std::move(*ws));
  }
  for (int i = 0; i < 600; ++i) {
    auto h = host(port, 1000 + i);
    ASSERT_TRUE(h) << "host " << i;
    small.push_back(std::move(h->first));
  }
  for (int i = 0; i < 400; ++i) {
    auto ws = RawWs::open(port, "/ws");
    ASSERT_TRUE(ws) << "meeting " << i;
    small.push_back(std::move(*ws));
  }
  std::vector<RawWs> bulk;
  for (int i = 0; i < 100; ++i) {
    auto s = session(port, 5000 + i);
    ASSERT_TRUE(s) << "session " << i;
    bulk.push_back(std::move(s->first));
    bulk.push_back(std::move(s->second));
  }

  const std::string text16 = RawWs::frame(true, kUnpairedMax), text64 = RawWs::frame(true, kMeetingMax);
  for (std::size_t i = 0; i < small.size(); ++i) ASSERT_TRUE(small[i].send_all(i < 1200 ? text16 : text64)) << i;

  // The large ones as far as the relay takes them within 20 s, all side by side. Once the
  // relay holds as much as its budget, it is asked for its health and a new session.
  const std::string big = RawWs::frame(false, kPairedMax, 'b');
  std::vector<std::size_t> sent(bulk.size(), 0);
  long peak_kib = 0;
  bool asked = false;
  auto ask = [&] {
    asked = true;
    EXPECT_TRUE(health_ok(port));
    EXPECT_TRUE(session(port, 9998)) << "no new session paired";
  };
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    if (!asked && peak_kib - start_kib >= 256 * 1024) ask();
    std::vector<pollfd> want;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < bulk.size(); ++i)
      if (sent[i] < big.size()) {
        want.push_back({bulk[i].fd, POLLOUT, 0});
        which.push_back(i);
      }
    if (want.empty()) break;
    poll(want.data(), want.size(), 100);
    for (std::size_t k = 0; k < want.size(); ++k) {
      std::size_t i = which[k];
      if (want[k].revents & (POLLERR | POLLHUP)) {
        sent[i] = big.size();  // cut by the relay
      } else if (want[k].revents & POLLOUT) {
        ssize_t n = ::send(bulk[i].fd, big.data() + sent[i], std::min<std::size_t>(big.size() - sent[i], 1 << 20),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent[i] += std::size_t(n);
        else if (errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = big.size();
      }
    }
    peak_kib = std::max(peak_kib, status_kib(relay.pid(), "VmRSS:"));
  }
  std::this_thread::sleep_for(1s);
  peak_kib = std::max(peak_kib, status_kib(relay.pid(), "VmHWM:"));
  std::printf("relay RSS: %ld MiB at start, peak %ld MiB, now %ld MiB\n", start_kib / 1024, peak_kib / 1024,
              status_kib(relay.pid(), "VmRSS:") / 1024);
  EXPECT_LT(peak_kib, 512 * 1024);

  EXPECT_TRUE(asked) << "the relay never held as much as its budget";
  if (!asked) ask();
  std::size_t still = 0;
  for (const auto& ws : small) still += ws.open_still();
  EXPECT_EQ(still, small.size()) << "connections within their limits were closed";
  // Once the sessions that hold the budget are gone, large messages flow again (a machine
  // under load may take a while to tear 200 connections down: tries for 60 s). A session
  // whose sender the relay still cuts while it is over its budget ends; the next one tries.
  bulk.clear();
  std::optional<std::string> got;
  const auto give_up = Clock::now() + 60s;
  for (int n = 0; !got && Clock::now() < give_up; ++n) {
    auto fresh = session(port, 20000 + n);
    if (!fresh) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    std::thread sender([&] { fresh->second.send_all(RawWs::frame(false, 1u << 20, 'f')); });
    got = fresh->first.next_binary(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(10s, give_up - Clock::now())));
    shutdown(fresh->second.fd, SHUT_RDWR);
    sender.join();
  }
  ASSERT_TRUE(got) << "a new session's message did not arrive";
  EXPECT_EQ(got->size(), std::size_t(1u << 20));
  EXPECT_TRUE(*got == std::string(1u << 20, 'f'));
}

}  // namespace
