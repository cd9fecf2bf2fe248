// The agent loop against a scripted gateway on loopback with short durations:
// back-off, gate waits and changes, heartbeat, rejection counting, live ports.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

#include "tests/tunnel/mux_pair.hpp"
#include "tests/tunnel/test_gateway.hpp"
#include "tunnel/config/agent_run.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using agent::AgentStatus;
using agent::Gate;
using namespace std::chrono_literals;

// A gateway that takes any number of connections; what it does with the next one is `mode`.
struct Gateway {
  // `Serve` runs a full session and `Disabled` answers the hello with a refusal. `Hangup` closes
  // straight after the accept, before TLS. `Refuse` completes its side of the TLS handshake and
  // then sends an access-denied alert.
  enum class Mode { Serve, Disabled, Hangup, Refuse };
  // Declared ahead of the acceptor and the session, which are bound to it: members are destroyed
  // in reverse order, so it outlives them.
  asio::io_context ioc;
  pin::Identity id = tunneltest::make_identity();
  tls::ServerConfig cfg = *tls::gateway_config(id);
  // The asio context takes over the handle it is given and frees it, while `cfg` keeps using its
  // own reference. The extra count, taken before the handle is passed on, keeps the two from
  // freeing the same one.
  asio::ssl::context ctx{(SSL_CTX_up_ref(cfg.native()), cfg.native())};
  // Listens as soon as it is built, so `address()` is valid right away and an early connection
  // waits in the queue.
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<Mode> mode{Mode::Serve};
  std::atomic<int> ping_ms{0};  // 0: no heartbeat pings
  std::atomic<int> accepted{0};
  // Not guarded like the atomics above: fill it before an agent connects, because sessions read it
  // on the gateway's thread.
  std::vector<ports::PortEntry> offer;
  std::shared_ptr<agent::TlsConn> conn;  // the newest session, used on ioc's thread only
  std::thread th;

  Gateway() {
    // Spawned before the thread starts; with no work queued, `run` would return at once and the
    // gateway would never accept.
    asio::co_spawn(ioc, serve(), asio::detached);
    th = std::thread([this] { ioc.run(); });
  }
  ~Gateway() {
    // The accept loop always leaves work pending, so `join` would not return without this. Joining
    // before the members go means that no handler touches them afterwards.
    ioc.stop();
    th.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // Counted before the mode is looked at, so hang-ups and refusals are included.
      ++accepted;
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }
  awaitable<void> session(tcp::socket sock) {
    // Read once, so a change of `mode` applies to later connections and not to one already under
    // way.
    const Mode m = mode;
    if (m == Mode::Hangup) co_return;
    agent::TlsStream tls(std::move(sock), ctx);
    std::string secret;
    // Has to be in place before the handshake, during which the secret comes into being; `Refuse`
    // needs it to build its record.
    tls::watch_server_secret(tls.native_handle(), &secret);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) co_return;
    if (m == Mode::Refuse) {
      auto rec = tls::access_denied_record(tls.native_handle(), secret);
      // Goes to the socket below TLS, because the record is already in its finished form; sent
      // through `tls` it would be wrapped again as ordinary data.
      if (rec) co_await asio::async_write(tls.next_layer(), asio::buffer(*rec), asio::as_tuple(use_awaitable));
      co_return;
    }
    auto hello = co_await agent::detail::replay(tls, [](proto::Stream& s) { return handshake::read_hello(s); });
    if (!hello) co_return;
    // A disabled device gets these answer bytes alone; the port list follows only in `Serve`.
    const auto a = handshake::encode_answer(m == Mode::Disabled ? handshake::kDeviceDisabled : handshake::kAccepted, 2);
    base::Bytes answer(a.begin(), a.end());
    if (m == Mode::Serve) {
      const auto list = ports::encode(offer);
      answer.insert(answer.end(), list.begin(), list.end());
    }
    co_await asio::async_write(tls, asio::buffer(answer), asio::as_tuple(use_awaitable));
    if (m != Mode::Serve) co_return;
    // TLS server but yamux client: the two ends of a yamux session need different roles, since the
    // role decides whether a side numbers its streams odd or even. The stream is moved in, so
    // `tls` must not be used after this.
    auto c = std::make_shared<agent::TlsConn>(std::move(tls), yamux::Role::Client);
    conn = c;
    asio::co_spawn(ioc, c->run(), asio::detached);
    asio::co_spawn(ioc, pings(c), asio::detached);
  }
  awaitable<void> pings(std::shared_ptr<agent::TlsConn> c) {
    for (;;) {
      // With `ping_ms` at 0 this still wakes every 20 ms, which avoids a busy loop and picks up a
      // new value soon. A setting of 40 waits 40 ms.
      co_await asio::steady_timer(ioc, std::chrono::milliseconds(std::max(ping_ms.load(), 20))).async_wait(use_awaitable);
      if (c->session().ended()) co_return;
      // Pauses without ending the coroutine, so a test can silence a live session and keep the
      // connection up.
      if (ping_ms == 0) continue;
      auto id = c->open();
      if (!id) co_return;
      mux::StreamRef<agent::TlsStream> ref(c, *id);
      const base::Bytes ping{2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
      co_await c->write_all(*id, ping);
      c->close_write(*id);
      (void)co_await tunneltest::read_stream(c, *id);
    }
  }
  // The session: the agent may report it before this side has set it up.
  awaitable<std::shared_ptr<agent::TlsConn>> current() {
    while (!conn) co_await asio::steady_timer(ioc, std::chrono::milliseconds(5)).async_wait(use_awaitable);
    co_return conn;
  }
  // Runs `f` on the gateway's thread and waits for it.
  template <class F>
  auto on_thread(F f) {
    using T = typename decltype(f())::value_type;
    // The references captured below stay valid because `get` blocks until the coroutine has set
    // the value. Call it from the test's thread: on the gateway's own thread it would wait for
    // work that can no longer run.
    std::promise<T> p;
    asio::co_spawn(ioc, [&]() -> awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    return p.get_future().get();
  }
  // A ports request on a new stream; the agent's reply byte (or -1).
  int send_ports(std::vector<ports::PortEntry> list) {
    return on_thread([&]() -> awaitable<int> {
      auto c = co_await current();
      auto id = c->open();
      if (!id) co_return -1;
      mux::StreamRef<agent::TlsStream> ref(c, *id);
      // The request is the byte 3 followed by the encoded list.
      base::Bytes req{3};
      const auto l = ports::encode(list);
      req.insert(req.end(), l.begin(), l.end());
      co_await c->write_all(*id, req);
      std::string got = co_await tunneltest::read_stream(c, *id);
      // Through `uint8_t` first, so a reply byte of 255 gives 255 and is not mistaken for the -1
      // of a missing reply.
      co_return got.empty() ? -1 : int(uint8_t(got[0]));
    });
  }
  void drop_session() {
    on_thread([&]() -> awaitable<int> {
      (co_await current())->abort();
      // `on_thread` needs a value to pass back, even where there is nothing to report.
      co_return 0;
    });
  }
};

// The agent on a runtime with two worker threads, as in the service.
struct Agent {
  asio::io_context ioc;
  // Keeps the worker threads inside `run` at moments when the agent has nothing pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  agent::StatusWatch status{AgentStatus{}};
  allow::Watch<bool> stop{false};
  allow::Watch<Gate> gate{Gate::Unknown};
  allow::Watch<config::PortMap> local{{}};
  std::atomic<bool> done{false};
  Status ended;  // read after done
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread> threads;
  agent::AgentConfig cfg;

  Agent() {
    auto g = pin::Identity::generate("od-tunnel-1");
    cfg.identity = g->identity;
    cfg.connect_timeout = 2s;
    cfg.handshake_timeout = 2s;
    cfg.backoff_initial = 20ms;
    cfg.backoff_max = 80ms;
    cfg.gate_wait = 300ms;
    // The pass sleep is scaled by 0.5 plus this number, so 0.5 leaves the configured durations as
    // they are and the logged values exact.
    cfg.random = [] { return 0.5; };  // factor 1
    cfg.log = [this](agent::Level, const std::string& l) {
      // The workers log while the test thread reads, so both sides take the lock.
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  void use(const Gateway& g) {
    cfg.gateways = {g.address()};
    cfg.pins = {g.id.fingerprint()};
  }
  void start() {
    agent::spawn_run(ioc, cfg, status, stop, [this](Status st) {
      // Stored before `done` is set: a reader that has seen `done` can read `ended` without a
      // lock.
      ended = st;
      done = true;
    });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // The order matters. The agent works on this object's watches and its end handler writes to
  // members, so it is told to stop and given time to finish first; then the guard goes, the loop
  // is stopped and the threads are joined before any member is destroyed.
  ~Agent() {
    stop.set(true);
    wait([&] { return done.load(); }, 30s);
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  static bool wait(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Looks at a snapshot about every 5 ms. A state that comes and goes between two looks is missed;
  // a test that needs such a state has to use `on_change`.
  bool until(const std::function<bool(const AgentStatus&)>& f) {
    return wait([&] { return f(status.get()); });
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lk(mu);
    // Returns a copy, so callers can walk the lines while the agent keeps logging.
    return lines;
  }
  int count(const std::string& prefix) {
    int n = 0;
    // `rfind` from position 0 matches at the start of the line or not at all; the comparison adds
    // 1 or 0.
    for (const auto& l : log_lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

std::string dump(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

TEST(TunnelAgentRun, WithoutGatewaysTheBackOffDoublesToItsCapAndStopEndsIt) {
  Agent a;
  a.start();
  ASSERT_TRUE(Agent::wait([&] { return a.count("agent: next pass in") >= 6; })) << dump(a.log_lines());
  std::vector<std::string> sleeps;
  for (const auto& l : a.log_lines())
    if (l.rfind("agent: next pass in", 0) == 0) sleeps.push_back(l);
  // More passes may have been logged since the wait ended; the first six are enough to show 20,
  // 40, 80 and then the cap, where doubling would give 160.
  sleeps.resize(6);
  EXPECT_EQ(sleeps, (std::vector<std::string>{"agent: next pass in 20 ms", "agent: next pass in 40 ms",
                                              "agent: next pass in 80 ms", "agent: next pass in 80 ms",
                                              "agent: next pass in 80 ms", "agent: next pass in 80 ms"}));
  a.stop.set(true);
  EXPECT_TRUE(Agent::wait([&] { return a.done.load(); }, 5s));
  EXPECT_EQ(a.status.get(), AgentStatus{});
}

TEST(TunnelAgentRun, RandomFactorScalesEachSleep) {
  struct Case {
    double r;
    const char* line;
  };
  // With a first back-off of 20 ms, a number of 0 gives 20 x 0.5 = 10 ms, and 0.999 gives 20 x
  // 1.499 = 29.98, logged as 29 because the fraction is cut off.
  for (const Case c : {Case{0.0, "agent: next pass in 10 ms"}, Case{0.999, "agent: next pass in 29 ms"}}) {
    Agent a;
    a.cfg.random = [r = c.r] { return r; };
    a.start();
    ASSERT_TRUE(Agent::wait([&] { return a.count("agent: next pass in") >= 1; }));
    std::string first;
    for (const auto& l : a.log_lines())
      if (first.empty() && l.rfind("agent: next pass in", 0) == 0) first = l;
    EXPECT_EQ(first, c.line);
  }
}

TEST(TunnelAgentRun, SessionPublishesPortsAndShutdownEndsItCleanly) {
  Gateway gw;
  gw.offer = {{1, 22}, {2, 3389}, {3, 80}};
  Agent a;
  a.use(gw);
  // Set against the offer, this covers the four outcomes: 1 agrees on port 22 and is active, 2 has
  // 3390 here but 3389 there and is dropped as a mismatch, 3 is unknown here and dropped, and 9 is
  // never offered and so reported as unused.
  a.cfg.ports = {{1, {"127.0.0.1", 22}}, {2, {"127.0.0.1", 3390}}, {9, {"::1", 5900}}};
  a.start();
  ASSERT_TRUE(a.until([&](const AgentStatus& s) { return s.connected.has_value(); })) << dump(a.log_lines());
  AgentStatus s = a.status.get();
  EXPECT_EQ(*s.connected, gw.address());
  EXPECT_EQ(s.connects, 1u);
  ASSERT_TRUE(s.ports_report);
  EXPECT_EQ(s.ports_report->generation, 1u);
  EXPECT_EQ(s.ports_report->active, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 22}}));
  EXPECT_EQ(s.ports_report->dropped, (std::vector<ports::Dropped>{{2, 3389, "target_port_mismatch"}, {3, 80, "not_in_local_config"}}));
  EXPECT_EQ(s.ports_report->unused_local, (std::vector<uint16_t>{9}));
  EXPECT_EQ(a.count("agent: connected to " + gw.address()), 1);

  // A ports stream from the gateway is applied live and answered 0.
  EXPECT_EQ(gw.send_ports({{2, 3390}}), 0);
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.ports_report && s.ports_report->generation == 2; }));
  // The new list replaces the old one and is not merged with it: 1 is no longer active although it
  // was before, and 2 now agrees on 3390.
  EXPECT_EQ(a.status.get().ports_report->active, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 3390}}));

  a.stop.set(true);
  ASSERT_TRUE(Agent::wait([&] { return a.done.load(); }, 10s));
  s = a.status.get();
  EXPECT_FALSE(s.connected);
  // An asked-for stop is no error, so nothing is left behind here.
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(s.ports_report);  // kept after the session
  EXPECT_EQ(a.count("agent: session with " + gw.address() + " ended: Ok(())"), 1) << dump(a.log_lines());
}

TEST(TunnelAgentRun, LiveLocalListReachesTheSessionAndReconnectsContinueTheGeneration) {
  Gateway gw;
  gw.offer = {{1, 22}, {2, 80}};
  Agent a;
  a.use(gw);
  a.local.replace({{1, {"127.0.0.1", 22}}});
  // A pointer to the watch, so later replacements reach the running agent. `local` must therefore
  // outlive it, which the wait in `~Agent` provides for.
  a.cfg.local_ports = &a.local;
  a.start();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connected.has_value(); }));
  EXPECT_EQ(a.status.get().ports_report->active.size(), 1u);

  // The gateway sends nothing new here. Its first offer already held 2 on port 80, so the local
  // entry alone makes that port active and raises the generation.
  a.local.replace({{1, {"127.0.0.1", 22}}, {2, {"127.0.0.1", 80}}});
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.ports_report->generation == 2; })) << dump(a.log_lines());
  EXPECT_EQ(a.status.get().ports_report->active.size(), 2u);
  EXPECT_EQ(a.count("agent: local allow-list changed live (2 entries)"), 1);

  // The gateway drops the connection: the session ends with its text, the agent comes back.
  gw.drop_session();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connects == 2 && s.connected; })) << dump(a.log_lines());
  // The count runs on across sessions: 1 at the first connect, 2 after the local change, 3 for the
  // new session. A restart at 1 would make a newer report look older.
  EXPECT_EQ(a.status.get().ports_report->generation, 3u);
  EXPECT_EQ(a.count("agent: session with " + gw.address() + " ended: Err(tunnel closed by gateway)"), 1)
      << dump(a.log_lines());
}

TEST(TunnelAgentRun, FailedAddressesAreCountedAndTheNextOneServes) {
  Gateway bad, good;
  bad.mode = Gateway::Mode::Disabled;
  Agent a;
  a.cfg.gateways = {bad.address(), good.address()};
  a.cfg.pins = {bad.id.fingerprint(), good.id.fingerprint()};
  a.start();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connected.has_value(); }));
  AgentStatus s = a.status.get();
  EXPECT_EQ(*s.connected, good.address());
  EXPECT_FALSE(s.last_error);  // cleared when the session started
  EXPECT_EQ(s.auth_rejections, 0u);
  // Tried once and then passed over for the second address within the same pass.
  EXPECT_EQ(a.count("agent: " + bad.address() + ": handshake: device disabled on gateway"), 1) << dump(a.log_lines());

  // The device switched off at the only gateway: retried with back-off, no rejection counted.
  Agent b;
  b.use(bad);
  b.start();
  // The first of these connections came from `a`, so `b` has made at least three. By then an
  // earlier pass of `b` has failed and its error is published.
  ASSERT_TRUE(Agent::wait([&] { return bad.accepted >= 4; }));
  s = b.status.get();
  EXPECT_EQ(s.last_error.value_or(""), bad.address() + ": handshake: device disabled on gateway");
  EXPECT_EQ(s.auth_rejections, 0u);
  EXPECT_EQ(s.connects, 0u);
}

TEST(TunnelAgentRun, AccessDeniedCountsAsRejectionUntilASessionStarts) {
  Gateway refusing, good;
  refusing.mode = Gateway::Mode::Refuse;
  Agent a;
  a.cfg.gateways = {refusing.address()};
  a.cfg.pins = {refusing.id.fingerprint(), good.id.fingerprint()};
  a.start();
  // Reaching two takes a second pass, as there is a single address; the count builds up over
  // passes and does not start anew with each.
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.auth_rejections >= 2; })) << dump(a.log_lines());
  const std::string e = a.status.get().last_error.value_or("");
  EXPECT_EQ(e.rfind(refusing.address() + ": TLS: ", 0), 0u) << e;
  EXPECT_NE(e.find("alert access denied"), std::string::npos) << e;

  std::atomic<uint64_t> most{0};
  std::function<void()> track;  // outlives the agent, whose status calls it
  Agent b;
  b.cfg.gateways = {refusing.address(), good.address()};
  b.cfg.pins = a.cfg.pins;
  // Follows the status by notification, because the count of 1 lasts just until the second address
  // serves and polling could miss it. A registration is used up by one change, so `track`
  // registers itself again with the version it has seen.
  track = [&] {
    most = std::max<uint64_t>(most, b.status.get().auth_rejections);
    b.status.on_change(b.status.version(), track);
  };
  b.status.on_change(0, track);
  b.start();
  ASSERT_TRUE(b.until([](const AgentStatus& s) { return s.connected.has_value(); }));
  // One refusal from the first address, then the session with the second one sets the count back
  // to zero.
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(b.status.get().auth_rejections, 0u);
  EXPECT_FALSE(b.status.get().last_error);
}

TEST(TunnelAgentRun, UnknownGateWaitsOnlyOnTheFirstPass) {
  Gateway gw;
  Agent a;
  a.use(gw);
  a.cfg.gate = &a.gate;
  const auto t0 = std::chrono::steady_clock::now();
  a.start();
  ASSERT_TRUE(Agent::wait([&] { return gw.accepted >= 1; }));
  // The gate is never set, so the agent waits its 300 ms for news and then connects anyway. Taking
  // the time before `start` means that the bound cannot come out short.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, a.cfg.gate_wait);
  EXPECT_FALSE(a.status.get().gate_closed);
}

TEST(TunnelAgentRun, ClosedGateEndsTheSessionAndOpeningReconnects) {
  Gateway gw;
  Agent a;
  a.use(gw);
  a.cfg.gate = &a.gate;
  // Set before the start, so the first pass does not spend time waiting on an unknown gate.
  a.gate.set(Gate::Open);
  a.start();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connected.has_value(); }));

  a.gate.set(Gate::Closed);
  // Asks for both in one snapshot: the gate being marked as closed is not enough, the running
  // session has to be gone too.
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.gate_closed && !s.connected; })) << dump(a.log_lines());
  EXPECT_EQ(a.status.get().last_error.value_or(""), gw.address() + ": probe window closed / tunnel switched off at the relay");
  const int before = gw.accepted;
  // The back-off is capped at 80 ms in this set-up, so an agent that ignored the gate would have
  // tried several times in this span.
  std::this_thread::sleep_for(300ms);  // no connect attempt while closed
  EXPECT_EQ(gw.accepted, before);
  EXPECT_EQ(a.count("agent: gate closed (tunnel switched off, no probe window) - not connecting"), 1);

  a.gate.set(Gate::Open);
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connects == 2 && s.connected && !s.gate_closed; }))
      << dump(a.log_lines());
  EXPECT_EQ(a.count("agent: gate open - connecting"), 1);
}

TEST(TunnelAgentRun, OpeningGateEndsTheBackOffSleep) {
  Gateway gw;
  gw.mode = Gateway::Mode::Hangup;
  Agent a;
  a.use(gw);
  a.cfg.gate = &a.gate;
  // With the factor at 1 the sleep lasts the full 5 s, longer than the 4 s allowed below. A
  // reconnect inside that bound must come from the gate and not from the sleep running out.
  a.cfg.backoff_initial = 5'000ms;
  a.cfg.backoff_max = 5'000ms;
  a.gate.set(Gate::Open);
  a.start();
  ASSERT_TRUE(Agent::wait([&] { return a.count("agent: next pass in") >= 1; }));
  // Changed while the agent sleeps, so its next connection is served and not hung up on.
  gw.mode = Gateway::Mode::Serve;
  // Unknown then Open: only a change to Open wakes the sleep.
  a.gate.set(Gate::Unknown);
  a.gate.set(Gate::Open);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connected.has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4'000ms);
}

TEST(TunnelAgentRun, SilentGatewayIsDroppedAfterTheHeartbeatTimeout) {
  Gateway gw;
  gw.ping_ms = 40;
  Agent a;
  a.use(gw);
  a.cfg.heartbeat_timeout = 400ms;
  a.start();
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return s.connected.has_value(); }));
  // More than twice the timeout of 400 ms, so the session would be gone by now if the pings at 40
  // ms did not count as signs of life.
  std::this_thread::sleep_for(1'000ms);  // pings keep it
  EXPECT_EQ(a.status.get().connects, 1u) << dump(a.log_lines());
  const auto t0 = std::chrono::steady_clock::now();
  gw.ping_ms = 0;
  ASSERT_TRUE(a.until([](const AgentStatus& s) { return !s.connected; }));
  // The last ping may have arrived up to one interval, 40 ms, before `t0`, so the measured time
  // can be a little under the timeout; 50 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms - 50ms);
  EXPECT_EQ(a.count("agent: session with " + gw.address() + " ended: Err(heartbeat timeout)"), 1) << dump(a.log_lines());
}

TEST(TunnelAgentRun, BadIdentityEndsAtOnceWithoutPublishing) {
  Agent a;
  // Three bytes that do not form a key, so the TLS configuration fails before a first pass.
  a.cfg.identity.key_der = {1, 2, 3};
  a.start();
  ASSERT_TRUE(Agent::wait([&] { return a.done.load(); }, 5s));
  EXPECT_EQ(a.status.get(), AgentStatus{});
  ASSERT_FALSE(a.ended);
  EXPECT_EQ(a.ended.error().text().rfind("bad TLS config: ", 0), 0u) << a.ended.error().text();
  // A single line shows that the agent gave up and did not go into back-off, which would log its
  // next pass.
  ASSERT_EQ(a.log_lines().size(), 1u);
  EXPECT_EQ(a.log_lines()[0].rfind("agent: bad TLS config: ", 0), 0u) << a.log_lines()[0];
}

}  // namespace
