// The connect loop with scripted sessions on a manual clock.
#include <gtest/gtest.h>

#include <deque>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "viewer/session/viewer_connect.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using viewer::EndReason;
using K = EndReason::Kind;
using namespace std::chrono_literals;

// Advances on every sleep and notes the status text shown while it sleeps.
class CountdownClock final : public base::Clock {
 public:
  explicit CountdownClock(std::shared_ptr<app_core::HostState> s) : shared_(std::move(s)) {}
  time_point now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  // No real waiting: the text is noted first, then the time jumps. This gives shown one entry per
  // sleep, so its size is also the number of sleeps.
  void sleep_for(duration d) override {
    shown.push_back(shared_->viewer_status.get());
    inner_.advance(d);
  }
  std::vector<std::string> shown;

 private:
  std::shared_ptr<app_core::HostState> shared_;
  base::ManualClock inner_;
};

// One scripted attempt: whether it goes live before it ends, and what it returns.
struct Step {
  bool live;
  viewer::SessionResult result;
};

// Runs the real connect loop on the test's own thread, with scripted sessions in place of
// connections. Each test gets fresh host state, a fresh clock and its own folder, which is where
// the loop's log ends up.
class ConnectLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_relay::make_temp_dir("viewer-loop");
    env_.emplace("VN_CONFIG", dir_.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Plays the steps in order, one per attempt, and returns when the loop does. Every attempt must
  // receive the same id and credential, so a retry that lost them would fail here.
  void run(std::vector<Step> steps, viewer::Credential cred = {viewer::Credential::Kind::Password, "pw"}) {
    std::deque<Step> script(steps.begin(), steps.end());
    viewer::LoopOptions o;
    o.clock = clock_;
    o.run = [&](std::string_view id, const viewer::Credential& c, std::stop_token) -> viewer::SessionResult {
      EXPECT_EQ(id, "123 456 789");
      EXPECT_EQ(c.text, cred.text);
      // The status text at the start of each attempt tells a first connection from a reconnect,
      // and the number of entries is the number of attempts.
      starts.push_back(shared_->viewer_status.get());
      // Attempts beyond the script fail as Offline, so a loop that retries too often shows up in
      // the size of starts and does not hang the test.
      if (script.empty()) return std::unexpected(EndReason::of(K::Offline));
      Step s = script.front();
      script.pop_front();
      // Marks the host state as a live session would. The script never clears it, so the loop has
      // to do so before the next attempt; the log's "live: false" after a live session depends on
      // that.
      if (s.live) shared_->live.store(1);
      // Leaves a sender behind, as a session would, so that a test can check the loop removes it
      // at the end.
      shared_->outgoing.set(base::channel<proto::Msg>().first);
      return s.result;
    };
    viewer::connect_loop("123 456 789", cred, shared_, o, stop_.get_token());
  }

  // Reads at most 1 MiB, and gives an empty string if there is no readable log, so a search in it
  // then simply finds nothing.
  std::string log() { return base::read_file(dir_ / "capture.log", 1 << 20).value_or(""); }

  std::filesystem::path dir_;
  std::optional<testing_relay::ScopedEnv> env_;
  std::shared_ptr<app_core::HostState> shared_ = app_core::make_host_state({});
  // Built from shared_, which must therefore stay declared above it.
  std::shared_ptr<CountdownClock> clock_ = std::make_shared<CountdownClock>(shared_);
  std::stop_source stop_;
  std::vector<std::string> starts;
};

std::unexpected<EndReason> err(EndReason r) { return std::unexpected(std::move(r)); }

// The expected countdown text: s seconds left before retry n of 6.
std::string reconnecting(int s, int n) {
  std::string a[] = {std::to_string(s), std::to_string(n), "6"};
  return i18n::fill(i18n::tr("viewer.reconnecting"), a);
}

TEST_F(ConnectLoop, AFirstAttemptThatFailsIsNotRetriedAndBecomesTheLastError) {
  run({{false, err(EndReason::of(K::Offline))}});
  EXPECT_EQ(starts, std::vector<std::string>{"Verbinde mit 123 456 789 ..."});
  EXPECT_TRUE(clock_->shown.empty());
  EXPECT_EQ(shared_->viewer_status.get(), i18n::tr("viewer.err.offline"));
  EXPECT_EQ(shared_->last_error.get(), std::string(i18n::tr("viewer.err.offline")));
  // loop_ended is set when the loop finishes by itself; after a requested stop it stays 0, as the
  // last test shows.
  EXPECT_EQ(shared_->loop_ended.load(), 1);
  EXPECT_EQ(shared_->loop_running.load(), 0);
  EXPECT_FALSE(shared_->outgoing.get());
  EXPECT_NE(log().find("viewer ended: Offline (live: false)"), std::string::npos);
}

TEST_F(ConnectLoop, ALiveSessionIsRetriedWithGrowingPausesUntilItGivesUp) {
  // A picture left from the session, there only to show that giving up removes it.
  shared_->picture.set(app_core::Picture{{1, 2, 3, 4}, 1, 1, 7});
  // A live session that ends without an error. It is still retried, and the log calls it Closed.
  std::vector<Step> steps = {{true, {}}};
  for (int i = 0; i < 6; ++i) steps.push_back({false, err(EndReason::network("refused"))});
  run(steps);
  ASSERT_EQ(starts.size(), 7u);
  EXPECT_EQ(starts[1], "Verbinde neu mit 123 456 789 ...");
  // 1 + 2 + 4 + 8 + 16 + 30 one-second steps, counting down.
  ASSERT_EQ(clock_->shown.size(), 61u);
  EXPECT_EQ(clock_->shown[0], reconnecting(1, 1));
  EXPECT_EQ(clock_->shown[1], reconnecting(2, 2));
  EXPECT_EQ(clock_->shown[2], reconnecting(1, 2));
  // The first five pauses take 1 + 2 + 4 + 8 + 16 = 31 entries, so index 31 opens the sixth.
  // Doubling would make that one 32 s, but it is held at 30.
  EXPECT_EQ(clock_->shown[31], reconnecting(30, 6));
  EXPECT_EQ(clock_->shown[60], reconnecting(1, 6));
  std::string six[] = {"6"};
  EXPECT_EQ(shared_->viewer_status.get(), i18n::fill(i18n::tr("viewer.gave_up"), six));
  // The first connection did succeed, so the later failures are not recorded as a connection
  // error.
  EXPECT_FALSE(shared_->last_error.get());
  EXPECT_FALSE(shared_->picture.get());
  EXPECT_NE(log().find("viewer ended: Closed (live: true)"), std::string::npos);
  EXPECT_NE(log().find("viewer ended: network: refused (live: false)"), std::string::npos);
}

TEST_F(ConnectLoop, ARetryThatGoesLiveAgainStartsTheCountAfresh) {
  // The live first session gives a pause of 1 s, the failed retry one of 2 s. The third attempt
  // goes live, so the pause after it is again 1 s with count 1, not 4 s with count 3.
  run({{true, err(EndReason::of(K::PeerEnded))},
       {false, err(EndReason::of(K::Offline))},
       {true, err(EndReason::network("reset"))},
       {false, err(EndReason::of(K::Declined))}});
  EXPECT_EQ(starts.size(), 4u);
  EXPECT_EQ(clock_->shown, (std::vector<std::string>{reconnecting(1, 1), reconnecting(2, 2), reconnecting(1, 2),
                                                     reconnecting(1, 1)}));
  // A refusal ends the loop at once, even after a live session; not recorded as a first-connection error.
  EXPECT_EQ(shared_->viewer_status.get(), i18n::tr("viewer.err.declined"));
  EXPECT_FALSE(shared_->last_error.get());
}

TEST_F(ConnectLoop, FinalTextsOfRefusals) {
  struct Case {
    EndReason reason;
    std::string text;
  };
  std::string s45[] = {"45"};
  const Case cases[] = {
      {EndReason::of(K::WrongPassword), std::string(i18n::tr("viewer.err.wrong_pw"))},
      {EndReason::locked(45), i18n::fill(i18n::tr("viewer.err.locked"), s45)},
      {EndReason::locked(0), std::string(i18n::tr("viewer.err.locked_nosecs"))},
      {EndReason::of(K::HostUnverified), std::string(i18n::tr("viewer.err.host_unverified"))},
  };
  for (const auto& c : cases) {
    // All cases share one host state, so the error is cleared first; otherwise a text from the
    // case before could remain.
    shared_->last_error.set(std::nullopt);
    run({{false, err(c.reason)}});
    EXPECT_EQ(shared_->viewer_status.get(), c.text) << viewer::end_reason_text(c.reason);
    EXPECT_EQ(shared_->last_error.get(), c.text);
  }
  // Protocol and network errors are not first-connection refusals.
  shared_->last_error.set(std::nullopt);
  // The status still shows a text for such an error; only last_error stays empty.
  run({{false, err(EndReason::protocol("odd"))}});
  EXPECT_EQ(shared_->viewer_status.get(), i18n::tr("viewer.err.protocol"));
  EXPECT_FALSE(shared_->last_error.get());
}

TEST_F(ConnectLoop, ARefusedTicketAsksForThePassword) {
  // With a password, the same WrongPassword result ends in the wrong-password text. With a ticket,
  // the loop puts the id into password_request and records no error.
  run({{false, err(EndReason::of(K::WrongPassword))}}, {viewer::Credential::Kind::Ticket, "ticket-text"});
  EXPECT_EQ(shared_->password_request.get(), std::string("123 456 789"));
  EXPECT_EQ(shared_->viewer_status.get(), i18n::tr("start.pw_needed"));
  EXPECT_FALSE(shared_->last_error.get());
}

TEST_F(ConnectLoop, AStopEndsTheLoopWithoutAFinalText) {
  viewer::LoopOptions o;
  o.clock = clock_;
  int runs = 0;
  o.run = [&](std::string_view, const viewer::Credential&, std::stop_token) -> viewer::SessionResult {
    ++runs;
    // Going live and then failing on the network would normally lead to a retry, so the single run
    // counted below is due to the stop alone.
    shared_->live.store(1);
    stop_.request_stop();
    return std::unexpected(EndReason::network("x"));
  };
  // The stop arrives while the session ends: no retry, no final text.
  viewer::connect_loop("1", {}, shared_, o, stop_.get_token());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(shared_->loop_ended.load(), 0);
  EXPECT_EQ(shared_->loop_running.load(), 0);
  // Still the text from the start of the attempt: neither a countdown nor an error has replaced
  // it.
  EXPECT_EQ(shared_->viewer_status.get(), "Verbinde mit 1 ...");
}

}  // namespace
