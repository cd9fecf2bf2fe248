/*
 * Drives many relay sessions from a few event loops, one thread per loop, and turns what arrives
 * into loss, order and delay figures. A session registers a host, connects a viewer, attaches a
 * tunnel, then waits for a shared start time. Echoing sessions send tagged messages from the
 * viewer on a fixed schedule and the tunnel side sends them back; slow ones flood the tunnel while
 * the viewer goes unread. The driver thread steers them through atomics, and joins the loop
 * threads before it merges their samples and counters, which have no locks of their own.
 */
#include "tests/support/relay_load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/relay_msg.hpp"
#include "tests/support/raw_ws.hpp"

namespace relayload {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
using namespace std::chrono_literals;

constexpr uint32_t kMagic = 0x544c444f;              // "ODLT"
// 21 bytes, so the fields start at offsets 0, 4, 8, 12 and 13; parse_msg reads them at these fixed
// places.
constexpr std::size_t kHead = 4 + 4 + 4 + 1 + 8;     // magic, session, seq, direction, sent
constexpr std::size_t kFloodMessage = 64 * 1024;

// Steady time, for schedules and deadlines. The sent stamps inside messages use wall_ns() instead,
// since they are compared with the kernel's realtime stamps.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

uint32_t fnv1a(const uint8_t* p, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Ties the payload to its tag, so bytes from another message show up. Session 1, seq 2, direction
// 1 starts at 31 + 14 + 101 = 146 and counts up from there, wrapping at 256.
uint8_t fill_byte(uint32_t session, uint32_t seq, uint8_t dir, std::size_t i) {
  return uint8_t(session * 31 + seq * 7 + dir * 101 + i);
}

template <class T>
void put(std::string& s, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  s.append(b, sizeof(T));
}
template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// With a 64 byte payload the message is 21 + 64 + 4 = 89 bytes. The closing checksum covers
// everything before it, the stamp included.
std::string make_msg(uint32_t session, uint32_t seq, uint8_t dir, std::size_t payload) {
  std::string s;
  s.reserve(kHead + payload + 4);
  put(s, kMagic);
  put(s, session);
  put(s, seq);
  put(s, dir);
  put(s, testsupport::wall_ns());
  for (std::size_t i = 0; i < payload; ++i) s.push_back(char(fill_byte(session, seq, dir, i)));
  put(s, fnv1a(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return s;
}

struct Tag {
  uint32_t session, seq;
  uint8_t dir;
  int64_t sent_ns;
};

// None when the message is not exactly as some session would have sent it.
std::optional<Tag> parse_msg(std::string_view s, std::size_t payload) {
  // The exact size comes first: it keeps the fixed offsets below within the data.
  if (s.size() != kHead + payload + 4) return std::nullopt;
  if (get<uint32_t>(s.data()) != kMagic) return std::nullopt;
  if (get<uint32_t>(s.data() + s.size() - 4) != fnv1a(reinterpret_cast<const uint8_t*>(s.data()), s.size() - 4))
    return std::nullopt;
  Tag t{get<uint32_t>(s.data() + 4), get<uint32_t>(s.data() + 8), uint8_t(s[12]), get<int64_t>(s.data() + 13)};
  for (std::size_t i = 0; i < payload; ++i)
    if (uint8_t(s[kHead + i]) != fill_byte(t.session, t.seq, t.dir, i)) return std::nullopt;
  return t;
}

// The sample vectors are filled by this loop's own thread and read by run_load after the join, so
// they need no lock.
struct Loop {
  asio::io_context ioc{1};
  std::vector<float> latency_us;  // sender's write to arrival in the receiver's socket
  std::vector<float> read_us;     // sender's write to the receiver's read
  std::vector<float> lag_us;  // lateness of the 1 ms tick
  std::thread thread;
};

// Lives on one loop, whose thread alone changes it while the load runs. The raw sockets borrow
// those of tunnel and viewer, and are declared after them so that they are destroyed first.
struct Session {
  uint32_t index = 0;
  bool slow = false;
  Loop* loop = nullptr;
  std::unique_ptr<Ws> control, tunnel, viewer;
  // The echoing sessions' tunnel and viewer once set up, spoken to without Beast.
  std::unique_ptr<testsupport::RawWs> raw_tunnel, raw_viewer;
  SessionCount c;
  // The sequence number expected next on each side, one above the highest seen.
  uint32_t next_at_host = 0, next_at_viewer = 0;
  // Set when the tunnel ended before the driver raised abort, which counts as the relay ending a
  // slow session.
  bool cut = false;
  uint64_t flood = 0;
};

struct Shared {
  Shared(const LoadConfig& c, tcp::endpoint e) : cfg(c), ep(e) {}
  const LoadConfig& cfg;
  tcp::endpoint ep;
  std::atomic<int> up{0}, failed{0}, done{0};
  // A start_ns of 0 means the measured phase has not been announced; all three are steady clock
  // values.
  std::atomic<int64_t> start_ns{0}, end_ns{0}, flood_end_ns{0};
  std::atomic<bool> abort{false};
  std::mutex mu;
  std::string first_error;
};

asio::awaitable<void> pause(asio::steady_timer& t, Clock::duration d) {
  t.expires_after(d);
  // as_tuple makes a cancelled timer return its error instead of throwing.
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

asio::awaitable<std::unique_ptr<Ws>> dial(Shared& sh) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(sh.ep, use_awaitable);
  // Without this, small messages could be held back to be merged, and the delay would be counted
  // against the relay.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  // Turns off the TCP layer's own timer, as the WebSocket layer's timeouts set next take over.
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws->read_message_max(1u << 20);
  // Named, not temporaries: GCC 12 mishandles temporaries in co_await expressions.
  const std::string host = sh.cfg.host + ":" + std::to_string(sh.cfg.port);
  co_await ws->async_handshake(host, "/vn/ws", use_awaitable);
  co_return ws;
}

// Takes the string by value so that it stays in the coroutine frame until the write is done.
asio::awaitable<void> write_text(Ws& ws, std::string s) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(s), use_awaitable);
}

// Reads one message and throws if it is of another type; run_session catches that and counts the
// session as failed.
template <class T>
asio::awaitable<T> expect(Ws& ws, const char* what) {
  beast::flat_buffer b;
  co_await ws.async_read(b, use_awaitable);
  std::string text = beast::buffers_to_string(b.data());
  auto m = net::parse_relay_msg(text);
  if (!m || !std::holds_alternative<T>(*m)) throw std::runtime_error(std::string("expected ") + what + ", got " + text);
  T out = std::get<T>(*m);
  co_return out;
}

// One arrival: attributed, checked, timed. None when it was not this session's.
std::optional<Tag> take(Session& s, std::string_view data, int64_t arrival_ns, std::size_t payload, uint8_t dir,
                        uint32_t& next, uint64_t& got) {
  auto t = parse_msg(data, payload);
  if (!t) {
    ++s.c.corrupt;
    return std::nullopt;
  }
  // Intact, but with another session's number or the wrong direction: it was delivered to the
  // wrong place and is left out of the timings.
  if (t->session != s.index || t->dir != dir) {
    ++s.c.crosstalk;
    return std::nullopt;
  }
  s.loop->latency_us.push_back(float(arrival_ns - t->sent_ns) / 1000.0f);
  s.loop->read_us.push_back(float(testsupport::wall_ns() - t->sent_ns) / 1000.0f);
  ++got;
  // With next at 3, seq 5 moves it to 6, and a later 4 counts as reordered. A gap is not counted
  // here; losses come from the totals in run_load. A repeated number also counts as reordered.
  if (t->seq >= next) next = t->seq + 1;
  else ++s.c.reordered;
  return t;
}

// Reads until the connection ends (keeps the relay's pings answered).
asio::awaitable<void> drain(Ws& ws) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    b.consume(b.size());
  }
}

// The host side echoes each message it gets; the viewer side takes the echoes.
void start_echo(Shared& sh, Session& s) {
  s.raw_tunnel->start([&sh, &s](std::string_view data, int64_t arrival_ns) {
    if (auto t = take(s, data, arrival_ns, sh.cfg.payload, 0, s.next_at_host, s.c.got_at_host)) {
      // The echo keeps the sequence number but gets a fresh sent stamp, so the two directions are
      // timed separately.
      if (s.raw_tunnel->send_binary(make_msg(s.index, t->seq, 1, sh.cfg.payload))) ++s.c.sent_to_viewer;
    }
  });
  s.raw_viewer->start([&sh, &s](std::string_view data, int64_t arrival_ns) {
    take(s, data, arrival_ns, sh.cfg.payload, 1, s.next_at_viewer, s.c.got_at_viewer);
  });
}

// The host side of a slow session: it hears when the relay ends the session (not when
// this client closes it at the end).
asio::awaitable<void> flood_listen(Shared& sh, Session& s) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await s.tunnel->async_read(b, asio::as_tuple(use_awaitable));
    if (ec) break;
    if (s.tunnel->got_text()) {
      auto m = net::parse_relay_msg(beast::buffers_to_string(b.data()));
      if (m && std::holds_alternative<net::PeerGone>(*m)) break;
    }
    b.consume(b.size());
  }
  // finish() raises abort before it closes the sockets, so this client's own closing is not taken
  // for a cut.
  s.cut = !sh.abort;
}

// Floods until the relay ends the session: how fast depends on the cores the relay and
// this client get, which a loaded machine shares out thinly.
asio::awaitable<void> flood(Shared& sh, Session& s) {
  std::string big(kFloodMessage, 'F');
  s.tunnel->binary(true);
  // Runs beside flood_listen on the same stream, one writing and one reading. The flag is looked
  // at between writes; a write stuck on a full connection ends when the socket fails or is closed.
  while (!s.cut && !sh.abort && now_ns() < sh.flood_end_ns) {
    auto [ec, n] = co_await s.tunnel->async_write(asio::buffer(big), asio::as_tuple(use_awaitable));
    if (ec) break;
    // Counts bytes of completed writes, not bytes the viewer's side received.
    s.flood += big.size();
  }
}

std::string secret_for(uint32_t index, uint64_t salt) {
  // Four 16-digit hex numbers plus the terminator make 65. The index keeps sessions of one run
  // apart, the salt separates runs.
  char b[65];
  std::snprintf(b, sizeof b, "%016llx%016llx%016llx%016llx", (unsigned long long)salt, (unsigned long long)index,
                (unsigned long long)(salt ^ 0x9e3779b97f4a7c15ull), (unsigned long long)(index * 2654435761ull));
  return b;
}

asio::awaitable<void> run_session(Shared& sh, Session& s, uint64_t salt) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  // Spread the connects so the listen backlog never overflows.
  const Clock::duration spread = std::chrono::milliseconds(s.index);
  co_await pause(t, spread);
  try {
    const std::string secret = secret_for(s.index, salt);
    const std::string hello = net::host_register_text(secret, "Load PC", true);
    s.control = co_await dial(sh);
    co_await write_text(*s.control, hello);
    // The replies depend on each other: the registered id lets the viewer connect, that brings the
    // incoming sid on the control connection, and the sid lets the tunnel attach.
    auto reg = co_await expect<net::Registered>(*s.control, "registered");
    const std::string connect = net::connect_text(reg.id, "");
    s.viewer = co_await dial(sh);
    co_await write_text(*s.viewer, connect);
    auto in = co_await expect<net::Incoming>(*s.control, "incoming");
    const std::string attach = net::build_relay_msg(net::HostAttach{secret, in.sid});
    s.tunnel = co_await dial(sh);
    co_await write_text(*s.tunnel, attach);
    co_await expect<net::Attached>(*s.tunnel, "attached");
    co_await expect<net::Paired>(*s.viewer, "paired");
  } catch (const std::exception& e) {
    // Sessions fail on different loop threads, hence the lock; the first message is kept as the
    // reason to report.
    std::lock_guard lk(sh.mu);
    if (sh.first_error.empty()) sh.first_error = "session " + std::to_string(s.index) + ": " + e.what();
    ++sh.failed;
    co_return;
  }
  if (!s.slow) {
    // Nothing more comes on these two before the viewer sends: Beast has nothing buffered.
    s.raw_tunnel = std::make_unique<testsupport::RawWs>(beast::get_lowest_layer(*s.tunnel).socket());
    s.raw_viewer = std::make_unique<testsupport::RawWs>(beast::get_lowest_layer(*s.viewer).socket());
  }
  ++sh.up;
  // Started after the last expect on the control connection, since a stream allows one read at a
  // time.
  asio::co_spawn(ex, drain(*s.control), asio::detached);
  const Clock::duration tick = 5ms, poll = 2ms;
  while (sh.start_ns == 0 && !sh.abort) co_await pause(t, tick);
  if (sh.abort) co_return;
  if (s.slow) {
    asio::co_spawn(ex, flood_listen(sh, s), asio::detached);
    co_await flood(sh, s);
    ++sh.done;
    co_return;
  }
  start_echo(sh, s);
  // At 10 messages a second this is 100,000,000 ns.
  const auto period = std::chrono::nanoseconds(int64_t(1e9 / sh.cfg.rate_hz));
  // A fixed schedule from a random phase: the sessions do not send in step.
  std::mt19937_64 rng(s.index * 7919 + 1);
  // The phase lies between 0 and one period. The seed depends on the index alone, so a session has
  // the same phase in repeated runs.
  auto next = Clock::time_point(std::chrono::nanoseconds(sh.start_ns)) +
              std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, period.count() - 1)(rng));
  const auto end = Clock::time_point(std::chrono::nanoseconds(sh.end_ns.load()));
  uint32_t seq = 0;
  while (next < end && !sh.abort) {
    // Waits for an absolute time, so delays do not add up: after a stall the overdue messages go
    // out at once, and the rate holds over the phase.
    t.expires_at(next);
    co_await t.async_wait(asio::as_tuple(use_awaitable));
    if (!s.raw_viewer->send_binary(make_msg(s.index, seq++, 0, sh.cfg.payload))) break;
    ++s.c.sent_to_host;
    next += period;
  }
  // What is still under way has a few seconds to arrive.
  for (auto until = Clock::now() + 10s; Clock::now() < until && !sh.abort && s.c.got_at_viewer < s.c.sent_to_host;)
    co_await pause(t, poll);
  // Lets the driver stop waiting early once all sessions are through.
  ++sh.done;
}

// A tick every millisecond through the measured phase; how late each one runs.
asio::awaitable<void> watch_lag(Shared& sh, Loop& l) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (sh.start_ns == 0 && !sh.abort) co_await pause(t, 5ms);
  auto at = Clock::time_point(std::chrono::nanoseconds(sh.start_ns.load()));
  const auto end = Clock::time_point(std::chrono::nanoseconds(sh.end_ns.load()));
  while (at < end && !sh.abort) {
    // Due times advance by exactly 1 ms whatever happened before. A 10 ms stall therefore gives
    // about ten samples of falling lateness, not a single one.
    at += 1ms;
    t.expires_at(at);
    co_await t.async_wait(asio::as_tuple(use_awaitable));
    l.lag_us.push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - at).count()));
  }
}

// Must run on the session's own loop thread. Closing makes pending reads, writes and waits fail,
// which ends their coroutines; errors are dropped because the socket may already be closed.
void close_all(Session& s) {
  for (Ws* ws : {s.control.get(), s.tunnel.get(), s.viewer.get()}) {
    if (!ws) continue;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

}  // namespace

double process_cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // Fields after the command name, which sits in parentheses and may hold spaces.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space, so the first word read is field 3. Fields 14 and 15 are
  // user and system time in clock ticks: 250 and 50 at 100 ticks a second give 3.0 s.
  std::istringstream in(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

LoadResult run_load(const LoadConfig& cfg) {
  LoadResult r;
  // Three sockets a session on this side too.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    // Raising the soft limit up to the hard one needs no privileges; the change stays for the
    // whole process.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // The host must be a numeric address: make_address throws on a name.
  Shared sh(cfg, tcp::endpoint(asio::ip::make_address(cfg.host), uint16_t(cfg.port)));
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < std::max(1, cfg.threads); ++i) loops.push_back(std::make_unique<Loop>());
  const int total = cfg.sessions + cfg.slow_readers;
  std::vector<std::unique_ptr<Session>> sessions;
  uint64_t salt = std::random_device{}() * 0x100000001ull + uint64_t(now_ns());
  for (int i = 0; i < total; ++i) {
    auto s = std::make_unique<Session>();
    s->index = uint32_t(i);
    // The slow sessions take the highest indices, after the echoing ones.
    s->slow = i >= cfg.sessions;
    // Dealt out in turn: with 4 loops, session 5 goes to loop 1.
    s->loop = loops[std::size_t(i) % loops.size()].get();
    // The coroutine keeps a reference to the session, which stays valid because the object is on
    // the heap and only its pointer moves into the vector. It first runs when the loop's thread
    // starts.
    asio::co_spawn(s->loop->ioc, run_session(sh, *s, salt), asio::detached);
    sessions.push_back(std::move(s));
  }
  for (auto& l : loops) asio::co_spawn(l->ioc, watch_lag(sh, *l), asio::detached);
  for (auto& l : loops) l->thread = std::thread([&l] { l->ioc.run(); });

  auto finish = [&] {
    // Raised before any socket closes; the waiting loops end on it and flood_listen reads it.
    sh.abort = true;
    for (auto& l : loops) {
      Loop* lp = l.get();
      // Posted so that sockets are closed on the thread that uses them. With the sockets gone and
      // abort set, the loops run out of work and run() returns, which the joins wait for.
      asio::post(l->ioc, [lp, &sessions] {
        for (auto& s : sessions)
          if (s->loop == lp) close_all(*s);
      });
    }
    for (auto& l : loops) l->thread.join();
  };

  auto setup_end = Clock::now() + cfg.setup_limit;
  while (sh.up + sh.failed < total && Clock::now() < setup_end) std::this_thread::sleep_for(10ms);
  r.sessions_up = sh.up;
  // One missing session is enough to give up: the load would not be the one asked for.
  if (sh.up < total) {
    std::lock_guard lk(sh.mu);
    r.error = std::to_string(total - sh.up) + " of " + std::to_string(total) + " sessions did not come up" +
              (sh.first_error.empty() ? std::string(" in time") : ": " + sh.first_error);
  }
  if (!r.error.empty()) {
    finish();
    return r;
  }
  // The 100 ms lead gives sessions, which poll every 5 ms, time to notice the start before it
  // comes.
  auto start = Clock::now() + 100ms;
  sh.end_ns = (start + cfg.duration).time_since_epoch() / 1ns;
  sh.flood_end_ns = (start + cfg.flood_limit).time_since_epoch() / 1ns;
  // Stored last: a session that sees a nonzero start goes on to read the two end times, which must
  // be set by then.
  sh.start_ns = start.time_since_epoch() / 1ns;
  std::this_thread::sleep_until(start);
  if (cfg.on_start) cfg.on_start();
  // The defaults give the larger of 5 + 15 and 60 + 1 seconds, so 61 s after the start.
  const auto give_up = start + std::max<Clock::duration>(cfg.duration + 15s, cfg.flood_limit + 1s);
  while (sh.done < total && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  if (cfg.on_end) cfg.on_end();
  // The configured length, without the time spent waiting for late echoes or for floods to end.
  r.seconds = std::chrono::duration<double>(cfg.duration).count();
  finish();

  std::vector<float> lat, read, lag;
  for (auto& l : loops) {
    lat.insert(lat.end(), l->latency_us.begin(), l->latency_us.end());
    read.insert(read.end(), l->read_us.begin(), l->read_us.end());
    lag.insert(lag.end(), l->lag_us.begin(), l->lag_us.end());
  }
  for (auto& s : sessions) {
    if (s->slow) {
      r.slow_cut += s->cut;
      r.flood_bytes += s->flood;
      continue;
    }
    auto& c = s->c;
    // The min keeps the unsigned difference from wrapping when duplicates arrive: 100 sent and 98
    // got is 2 lost, 100 sent and 101 got is 0.
    c.lost = (c.sent_to_host - std::min(c.sent_to_host, c.got_at_host)) +
             (c.sent_to_viewer - std::min(c.sent_to_viewer, c.got_at_viewer));
    r.sessions.push_back(c);
    auto& t = r.total;
    t.sent_to_host += c.sent_to_host, t.got_at_host += c.got_at_host;
    t.sent_to_viewer += c.sent_to_viewer, t.got_at_viewer += c.got_at_viewer;
    t.lost += c.lost, t.reordered += c.reordered, t.crosstalk += c.crosstalk, t.corrupt += c.corrupt;
  }
  r.forwards = r.total.got_at_host + r.total.got_at_viewer;
  // Quantile of microseconds, in milliseconds.
  auto at = [](std::vector<float>& v, double q) {
    auto k = std::min(v.size() - 1, std::size_t(double(v.size()) * q));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return double(v[k]) / 1000.0;
  };
  // This test covers read as well, because take() adds to both vectors together.
  if (!lat.empty()) {
    r.p50_ms = at(lat, 0.50);
    r.p99_ms = at(lat, 0.99);
    r.max_ms = double(*std::max_element(lat.begin(), lat.end())) / 1000.0;
    r.read_p50_ms = at(read, 0.50);
    r.read_p99_ms = at(read, 0.99);
    r.read_max_ms = double(*std::max_element(read.begin(), read.end())) / 1000.0;
  }
  if (!lag.empty()) {
    r.client_lag_p99_ms = at(lag, 0.99);
    r.client_lag_max_ms = double(*std::max_element(lag.begin(), lag.end())) / 1000.0;
  }
  return r;
}

}  // namespace relayload
