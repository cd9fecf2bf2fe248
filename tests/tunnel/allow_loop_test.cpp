// The allow-list task with short durations and a check that records when it ran.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <thread>

#include "base/files.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/allow_loop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using allow::Ms;
using allow::RelayGate;
// A cycle starts just before its check does, but the check runs on the pool thread,
// which a loaded machine may start late. So a cycle's earliest time is bounded
// from the loop's start (t0), never from the previous check's own late start.
constexpr Ms kSlack{25};

// Runs the loop on its own thread, its checks on the pool, and the test's assertions on the main
// thread. `starts` is shared between them and guarded by mu. `script` and `check_takes` are read
// without the lock, so set them before start().
struct Harness {
  tunneltest::TunnelFolders f;
  boost::asio::io_context ioc;
  // With a single thread two checks can never overlap.
  boost::asio::thread_pool pool{1};
  allow::Watch<config::PortMap> ports{{}};
  allow::Watch<bool> stop{false};
  allow::Watch<agent::Gate> gate{agent::Gate::Unknown};
  base::Sender<allow::Unlisted> unlisted_tx;
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::vector<std::pair<Result<allow::Outcome>, std::optional<RelayGate>>> script;  // the last one repeats
  Ms check_takes{0};
  std::atomic<bool> done{false};
  Clock::time_point t0;
  std::thread runner;

  // Gives all spacings the same value, so a test only has to change the one it is about. The wake
  // flag is looked for every 10 ms to keep the tests short.
  allow::Settings settings(Ms interval) {
    allow::Settings s;
    s.data_dir = f.data;
    s.interval = interval;
    s.off_interval = interval;
    s.unlisted_spacing = interval;
    s.push_spacing = interval;
    s.wake_poll = 10ms;
    return s;
  }
  // Call once per harness. Passing false for with_gate hands the loop a null gate, which the last
  // test uses.
  void start(allow::Settings s, bool with_gate = true) {
    // The sending end stays in the harness for the test to signal with, while the loop owns the
    // receiving end.
    auto [tx, rx] = base::channel<allow::Unlisted>();
    unlisted_tx = tx;
    allow::LoopIo io;
    io.ports = &ports;
    io.stop = &stop;
    io.gate = with_gate ? &gate : nullptr;
    io.unlisted = std::make_shared<base::Receiver<allow::Unlisted>>(std::move(rx));
    // A constant in place of real randomness keeps the timing the same from run to run.
    io.random = [] { return 7u; };
    io.check = [this]() -> std::pair<Result<allow::Outcome>, std::optional<RelayGate>> {
      size_t n;
      {
        // Recording the start and taking the index under one lock makes n the position of this
        // very check in the script.
        std::lock_guard lk(mu);
        starts.push_back(Clock::now());
        n = starts.size() - 1;
      }
      std::this_thread::sleep_for(check_takes);
      if (script.empty()) return {allow::Outcome(allow::NoList{}), RelayGate{RelayGate::State::On, 0}};
      // Past the end of the script the last entry is repeated, so a test need not know how many
      // checks will run.
      return script[std::min(n, script.size() - 1)];
    };
    // Taken before the loop is spawned. The measured times can only come out longer than the real
    // ones, which keeps the lower bounds in the tests valid.
    t0 = Clock::now();
    allow::spawn_run_loop(ioc, pool, std::move(s), std::move(io), [this] { done = true; });
    // Started after the spawn, because run() returns at once when the context has no work.
    runner = std::thread([this] { ioc.run(); });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return starts.size();
  }
  // Time from the loop's start to check i.
  Ms since_start(size_t i) {
    std::lock_guard lk(mu);
    // at() throws for a check that has not started, so wait for count() to pass i first.
    return std::chrono::duration_cast<Ms>(starts.at(i) - t0);
  }
  bool wait_for(const std::function<bool()>& p, Ms limit = 10s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
      if (p()) return true;
    // One last look, for a condition that came true during the final sleep.
    return p();
  }
  // The loop holds pointers to ports, stop and gate, and its check uses this object. So it is told
  // to stop and waited for before the context, the runner and the pool are shut down, all ahead of
  // the members' destruction.
  ~Harness() {
    stop.set(true);
    wait_for([this] { return done.load(); });
    ioc.stop();
    if (runner.joinable()) runner.join();
    pool.join();
  }
  // A log that does not exist yet reads as empty, so counts in it are 0.
  std::string audit() { return base::read_file(f.data / "audit.log").value_or(""); }
  size_t audit_count(const std::string& needle) {
    std::string a = audit();
    size_t n = 0;
    for (size_t p = a.find(needle); p != std::string::npos; p = a.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(TunnelAllowLoop, RegularOffAndProbeIntervals) {
  EXPECT_EQ(allow::next_check(std::nullopt, 600s, 120s), Ms(600s));
  EXPECT_EQ(allow::next_check(RelayGate{RelayGate::State::Off, 0}, 600s, 120s), Ms(120s));
  EXPECT_EQ(allow::next_check(RelayGate{RelayGate::State::Off, 0}, 600s, 120s, false), Ms(600s));
  // The remaining probe time plus half a second: 30 s gives 30'500 ms. The next line shows the
  // cap, where 3600 s would exceed the regular 600 s and the regular interval wins.
  EXPECT_EQ(allow::next_check(RelayGate{RelayGate::State::Probe, 30}, 600s, 120s), Ms(30'500));
  EXPECT_EQ(allow::next_check(RelayGate{RelayGate::State::Probe, 3600}, 600s, 120s), Ms(600s));
  EXPECT_EQ(allow::next_check(RelayGate{RelayGate::State::Legacy, 0}, 600s, 120s), Ms(600s));

  Harness h;
  h.start(h.settings(200ms));
  ASSERT_TRUE(h.wait_for([&] { return h.count() >= 3; }));
  // Only lower bounds are checked, here 175 ms and then 375 ms after t0. A loaded machine may be
  // late, but it must never be early.
  EXPECT_GE(h.since_start(1), 200ms - kSlack);
  EXPECT_GE(h.since_start(2), 400ms - kSlack);

  Harness off;
  off.script = {{allow::Outcome(allow::NoList{}), RelayGate{RelayGate::State::Off, 0}}};
  auto s = off.settings(10s);
  // The regular interval equals the 10 s limit of wait_for, so a prompt second check has to come
  // from the shorter off interval.
  s.off_interval = 150ms;
  off.start(s);
  ASSERT_TRUE(off.wait_for([&] { return off.count() >= 2; }));
  EXPECT_GE(off.since_start(1), 150ms - kSlack);
  EXPECT_EQ(off.gate.get(), agent::Gate::Closed);

  Harness probe;
  probe.script = {{allow::Outcome(allow::NoList{}), RelayGate{RelayGate::State::Probe, 1}},
                  {allow::Outcome(allow::NoList{}), RelayGate{RelayGate::State::On, 0}}};
  probe.start(probe.settings(30s));
  ASSERT_TRUE(probe.wait_for([&] { return probe.count() >= 2; }));
  // 1 s of probe time plus 500 ms. The regular 30 s would outlast wait_for, so the second check
  // can only come from the probe rule.
  EXPECT_GE(probe.since_start(1), 1500ms - kSlack);
  EXPECT_EQ(probe.gate.get(), agent::Gate::Open);
}

TEST(TunnelAllowLoop, WakeFlagAndUnlistedSignalsBringOneCheckForward) {
  Harness h;
  // A flag left from before the start is consumed without a check.
  ASSERT_TRUE(base::write_file_atomic(h.f.data / "wake.flag", ""));
  auto s = h.settings(30s);
  // Two different spacings, so that the bound for the wake flag and the one for unlisted signals
  // can be told apart. The regular 30 s lies beyond wait_for's limit and cannot cause a check
  // here.
  s.push_spacing = 300ms;
  s.unlisted_spacing = 600ms;
  h.start(s);
  ASSERT_TRUE(h.wait_for([&] { return !std::filesystem::exists(h.f.data / "wake.flag") && h.count() == 1; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.count(), 1u);
  ASSERT_TRUE(base::write_file_atomic(h.f.data / "wake.flag", ""));
  ASSERT_TRUE(h.wait_for([&] { return h.count() >= 2; }));
  EXPECT_GE(h.since_start(1), 300ms - kSlack);
  // A burst of twenty signals: one check, no earlier than the spacing after the last start
  // (that cycle began 300 ms after the first at the earliest).
  for (int i = 0; i < 20; ++i) h.unlisted_tx.send({});
  ASSERT_TRUE(h.wait_for([&] { return h.count() >= 3; }));
  // 300 ms for the flag's check plus 600 ms of spacing, less the slack: no earlier than 875 ms
  // after t0.
  EXPECT_GE(h.since_start(2), 300ms + 600ms - kSlack);
  // Longer than the 600 ms spacing, so signals left over from the burst would have caused a fourth
  // check by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(h.count(), 3u);
}

TEST(TunnelAllowLoop, AuditsOneLinePerGateChangeAndFailureText) {
  Harness h;
  auto ok = [](RelayGate::State g, uint32_t left = 0) {
    return std::pair<Result<allow::Outcome>, std::optional<RelayGate>>{allow::Outcome(allow::NoList{}), RelayGate{g, left}};
  };
  auto bad = [](const char* t) {
    return std::pair<Result<allow::Outcome>, std::optional<RelayGate>>{base::fail(t), std::nullopt};
  };
  // Gate lines come from the first On, the Probe and the On after it, which makes three. A failure
  // carries no gate, so the On that follows the failures is no change. Failure lines are "down",
  // "other" and "down" again: the repeat right after the first adds none, but a success in between
  // makes the same text count anew.
  h.script = {ok(RelayGate::State::On), ok(RelayGate::State::On), ok(RelayGate::State::Probe, 9),
              ok(RelayGate::State::On), bad("down"), bad("down"), bad("other"), ok(RelayGate::State::On), bad("down")};
  h.start(h.settings(30ms));
  // The tenth check starts once the ninth result has been handled. It repeats the last "down" and
  // so adds no line.
  ASSERT_TRUE(h.wait_for([&] { return h.count() >= 10; }));
  h.stop.set(true);
  // Wait for the loop to end, so that the log no longer grows while it is counted.
  ASSERT_TRUE(h.wait_for([&] { return h.done.load(); }));
  EXPECT_EQ(h.audit_count("\"event\":\"tunnel_gate\""), 3u) << h.audit();
  EXPECT_EQ(h.audit_count("{\"detail\":{\"connect\":true,\"probe_left_s\":9,\"relay\":\"probe\"},\"event\":\"tunnel_gate\""), 1u);
  EXPECT_EQ(h.audit_count("{\"detail\":{\"error\":\"down\"},\"event\":\"allow_fetch_failed\""), 2u);
  EXPECT_EQ(h.audit_count("\"event\":\"allow_fetch_failed\""), 3u);
}

TEST(TunnelAllowLoop, StopWhileWaitingAndWhileChecking) {
  {
    Harness h;
    h.start(h.settings(60s));
    ASSERT_TRUE(h.wait_for([&] { return h.count() == 1; }));
    auto t = Clock::now();
    h.stop.set(true);
    ASSERT_TRUE(h.wait_for([&] { return h.done.load(); }, 2s));
    // The loop is in the middle of a 60 s wait, so ending within a second shows that stop
    // interrupts the wait.
    EXPECT_LT(Clock::now() - t, 1s);
  }
  {
    Harness h;
    // Long enough for stop to arrive while the check is still running on the pool.
    h.check_takes = 400ms;
    h.start(h.settings(60s));
    ASSERT_TRUE(h.wait_for([&] { return h.count() == 1; }));
    h.stop.set(true);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(h.done.load());  // the check is not cut short
    ASSERT_TRUE(h.wait_for([&] { return h.done.load(); }));
    // The running check is finished, but no further cycle begins after it.
    EXPECT_EQ(h.count(), 1u);
  }
}

TEST(TunnelAllowLoop, WithoutGateTheFlagIsNeverRead) {
  Harness h;
  h.start(h.settings(30s), false);
  ASSERT_TRUE(h.wait_for([&] { return h.count() == 1; }));
  ASSERT_TRUE(base::write_file_atomic(h.f.data / "wake.flag", ""));
  std::this_thread::sleep_for(200ms);
  // The flag still being there is the real proof: with a 30 s push spacing the count would stay at
  // 1 even if the flag had been read. The 200 ms give room for about twenty polls.
  EXPECT_TRUE(std::filesystem::exists(h.f.data / "wake.flag"));
  EXPECT_EQ(h.count(), 1u);
}

}  // namespace
