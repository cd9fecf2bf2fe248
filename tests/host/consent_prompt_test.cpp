/*
 * Covers the prompt program from its arguments to its exit code. The setup merges arguments with
 * the request file and works out the seconds left; then a window asks, or a message box if no
 * window can open, and a watchdog steps in when the window never draws. All of these are replaced
 * through PromptEnv, so no display is needed. Exit codes are 6 for allow, 7 for decline, 8 for
 * cancelled and 1 when nobody could be asked.
 */
#include "host/consent_prompt.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using confirmsite::PromptEnv;
using confirmsite::PromptValues;
using confirmsite::Request;
using testsupport::EnvGuard;
using testsupport::TempDir;

// `from` and the name in `who` differ on purpose, so a test can tell which of them was shown.
Request request(std::string nonce, uint64_t at, bool auto_allow = true) {
  Request r;
  r.nonce = std::move(nonce);
  r.from = "Vom Relay";
  r.code = "4821";
  r.at = at;
  r.who.name = "Anna";
  r.auto_allow = auto_allow;
  return r;
}

TEST(PromptSetup, ArgumentsAndTheRequestsAge) {
  const int64_t now = 1'700'000'100;
  struct Case {
    std::vector<std::string> args;
    std::optional<Request> req;
    uint64_t seconds;
    bool auto_allow;
    std::string name, code;
  };
  // Without a matching request the arguments count: digits of the code up to eight, and the
  // remaining words joined by one space, which gives three spaces before "Mustermann". With one,
  // its name and code win and its age is taken off the 30 s: 25 s old leaves 5, 29 s would leave 1
  // but is raised to 3, and a time in the future stays at 30.
  const Case cases[] = {
      {{}, std::nullopt, 30, false, "", ""},
      {{"n1", "12a-3 4xyz56789"}, std::nullopt, 30, false, "", "12345678"},
      {{"n1", "7", "Max", "  Mustermann"}, std::nullopt, 30, false, "Max   Mustermann", "7"},
      {{"n1", "1"}, request("n1", now - 29), 3, true, "Anna", "4821"},
      {{"n1", "1"}, request("n1", now - 25), 5, true, "Anna", "4821"},
      {{"n1", "1"}, request("n1", now - 40), 3, true, "Anna", "4821"},
      {{"n1", "1"}, request("n1", now + 50), 30, true, "Anna", "4821"},
      // A request for another question: its auto_allow is not taken.
      {{"n2", "1"}, request("n1", now), 30, false, "", "1"},
      {{"", "1"}, request("", now), 30, false, "", "1"},
  };
  for (const auto& c : cases) {
    auto s = confirmsite::prompt_setup(c.args, c.req, now);
    EXPECT_EQ(s.seconds, c.seconds) << c.args.size();
    EXPECT_EQ(s.auto_allow, c.auto_allow);
    EXPECT_EQ(s.view.identity.name, c.name);
    EXPECT_EQ(s.view.code, c.code);
    EXPECT_FALSE(c.req && c.req->nonce != (c.args.empty() ? "" : c.args[0]) && s.view.identity.verified);
  }
  // Without a current time the age is unknown, so the full 30 s apply even to a very old request.
  auto no_clock = confirmsite::prompt_setup({"n1"}, request("n1", 5), std::nullopt);
  EXPECT_EQ(no_clock.seconds, 30u);
  // Without a name or e-mail in `who`, the name comes from `from`.
  Request bare = request("n1", now);
  bare.who = {};
  EXPECT_EQ(confirmsite::prompt_setup({"n1"}, bare, now).view.identity.name, "Vom Relay");
  // "demo" brings its own built-in identity and code and needs no request.
  auto demo = confirmsite::prompt_setup({"demo"}, std::nullopt, now);
  EXPECT_TRUE(demo.view.identity.verified);
  EXPECT_EQ(demo.view.code, "4821");
  EXPECT_EQ(demo.view.identity.org, 18u);
  // A leading plus sign is accepted, but the number must fill the whole text; zero is a value, not
  // an error.
  EXPECT_EQ(confirmsite::parse_seconds("+5"), 5u);
  EXPECT_EQ(confirmsite::parse_seconds("0"), 0u);
  EXPECT_EQ(confirmsite::parse_seconds("5s"), std::nullopt);
  EXPECT_EQ(confirmsite::parse_seconds(""), std::nullopt);
}

struct RunPrompt : ::testing::Test {
  TempDir dir;
  EnvGuard env_guard{"VN_PROMPT_SHOT_EXIT"};
  PromptEnv env;
  std::optional<PromptValues> seen;
  std::vector<int> exits;
  void SetUp() override {
    env.folder = dir.path;
    // Records the code instead of ending the process, which here would be the test program itself.
    env.exit_process = [this](int c) { exits.push_back(c); };
    env.ask_box = [](const confirmsite::PromptView&) { return std::optional<bool>(true); };
  }
  // A window that answers `allow` (or closes without an answer).
  void window_answers(std::optional<bool> allow) {
    // Plays the window: setting alive reports that it draws, and an answer left unset means it was
    // closed. Returning nullopt means the window ran, while a text would say why it could not
    // open.
    env.window = [this, allow](PromptValues& v) -> std::optional<std::string> {
      v.alive->store(true);
      if (allow) v.answer->store(*allow);
      // Kept so that tests can inspect the values, and call cancel_check, after run_prompt has
      // returned.
      seen = v;
      return std::nullopt;
    };
  }
};

TEST_F(RunPrompt, ExitCodesFromTheWindowAndTheCancelMarker) {
  window_answers(true);
  EXPECT_EQ(confirmsite::run_prompt({"demo"}, env), 6);
  window_answers(false);
  EXPECT_EQ(confirmsite::run_prompt({"demo"}, env), 7);
  // Closing without an answer counts as a decline, never as consent.
  window_answers(std::nullopt);  // closed through its frame
  EXPECT_EQ(confirmsite::run_prompt({"n1", "1"}, env), 7);
  // Cancelled at the end wins over an allow.
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "n1"));
  window_answers(true);
  EXPECT_EQ(confirmsite::run_prompt({"n1", "1"}, env), 8);
  ASSERT_TRUE(seen->cancel_check());
  // An empty nonce is never cancelled.
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, ""));
  // No arguments give an empty nonce. The marker written above holds the same empty nonce and
  // still has no effect, so the window's allow stands.
  EXPECT_EQ(confirmsite::run_prompt({}, env), 6);
  EXPECT_FALSE(seen->cancel_check());
  EXPECT_TRUE(exits.empty());
}

TEST_F(RunPrompt, DeclineAfterSwitchAndDeadline) {
  setenv("VN_PROMPT_SHOT_EXIT", "+3", 1);
  // Written at 0 and read at wall time 27, the request is 27 s old, which leaves 3 of the 30 s
  // until the deadline. The 3 in decline_after comes separately from the variable.
  ASSERT_TRUE(confirmsite::write_request_at(dir.path, request("n1", 0)));
  window_answers(true);
  auto clock = std::make_shared<base::ManualClock>(base::Clock::time_point(100s),
                                                   std::chrono::system_clock::time_point(std::chrono::seconds(27)));
  env.clock = clock;
  EXPECT_EQ(confirmsite::run_prompt({"n1", "9"}, env), 6);
  EXPECT_EQ(seen->decline_after, 3u);
  EXPECT_EQ(seen->deadline - seen->start, 3s);
  EXPECT_TRUE(seen->auto_allow);
}

TEST_F(RunPrompt, WithoutAWindowTheMessageBoxAsksAndWithoutADisplayNobody) {
  // A returned text means that no window opened, which passes the question to ask_box.
  env.window = [](PromptValues&) { return std::optional<std::string>("no display"); };
  EXPECT_EQ(confirmsite::run_prompt({"n1"}, env), 6);
  env.ask_box = [](const confirmsite::PromptView&) { return std::optional<bool>(false); };
  EXPECT_EQ(confirmsite::run_prompt({"n1"}, env), 7);
  // No answer from the box either means that nobody was asked, hence 1 and not the 7 of a decline.
  env.ask_box = [](const confirmsite::PromptView&) { return std::optional<bool>(); };
  EXPECT_EQ(confirmsite::run_prompt({"n1"}, env), 1);
}

TEST_F(RunPrompt, WatchdogAsksWhenTheWindowNeverDraws) {
  // The uncancelled round has to come first, because the marker stays in the folder once written.
  for (bool cancelled : {false, true}) {
    if (cancelled) {
      ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "n1"));
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> got;
    env.watchdog_wait = 50ms;
    // The watchdog calls this while the window function is still blocked, so it runs on another
    // thread and `got` needs the lock.
    env.exit_process = [&](int c) {
      std::lock_guard lk(mu);
      got.push_back(c);
      cv.notify_all();
    };
    // The window hangs without drawing until the watchdog has ended the "process".
    env.window = [&](PromptValues&) -> std::optional<std::string> {
      std::unique_lock lk(mu);
      // The predicate catches a code recorded before the wait began, and the 10 s limit turns a
      // missing watchdog into a failed test instead of a hang.
      cv.wait_for(lk, 10s, [&] { return !got.empty(); });
      return std::nullopt;
    };
    confirmsite::run_prompt({"n1"}, env);
    ASSERT_EQ(got.size(), 1u);
    // The box would allow in both rounds, so 8 shows that the marker is respected on this path
    // too.
    EXPECT_EQ(got[0], cancelled ? 8 : 6);
  }
}

TEST_F(RunPrompt, AWindowThatDrawsKeepsTheWatchdogQuiet) {
  env.watchdog_wait = 30ms;
  env.window = [](PromptValues& v) -> std::optional<std::string> {
    v.alive->store(true);
    // Sleeps well past the 30 ms of the watchdog, so it would have acted by now if alive had not
    // been set.
    std::this_thread::sleep_for(100ms);
    v.answer->store(false);
    return std::nullopt;
  };
  EXPECT_EQ(confirmsite::run_prompt({"n1"}, env), 7);
  EXPECT_TRUE(exits.empty());
}

}  // namespace
