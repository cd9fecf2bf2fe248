// Activation against a scripted service manager: every outcome with its text,
// its audit record, the calls made and the time waited; the exit-code helpers;
// the set-up lock.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/json.hpp"
#include "tests/support/env.hpp"
#include "tunnel/service/activation.hpp"
#include "tunnel/service/service_host.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stands in for the service manager. An override notes its name in `calls` before it answers, so a
// test can check the order of the steps as well as the outcome. Left unchanged, it scripts the
// good path: elevated, enrolled, both service calls succeed and the first status is 4. A case
// therefore sets just the answer it is about.
struct FakeScm : activation::Scm {
  bool is_elevated = true, is_enrolled = true;
  // Empty means that the call succeeds; a value is handed back as its error.
  std::optional<activation::ScmError> auto_error;
  std::optional<uint32_t> start_error;
  // Answers of `status` in turn; the last one repeats.
  std::deque<std::expected<activation::ScmStatus, uint32_t>> answers{activation::ScmStatus{4, 0, 0}};
  std::vector<std::string> calls;
  // Sleeps are added up here and not really waited, so a test with a 15 s limit ends at once.
  std::chrono::nanoseconds slept{0};

  bool elevated() override { return calls.push_back("elevated"), is_elevated; }
  bool enrolled() override { return calls.push_back("enrolled"), is_enrolled; }
  std::expected<void, activation::ScmError> set_auto() override {
    calls.push_back("set_auto");
    if (auto_error) return std::unexpected(*auto_error);
    return {};
  }
  std::expected<void, uint32_t> start() override {
    calls.push_back("start");
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
  std::expected<activation::ScmStatus, uint32_t> status() override {
    calls.push_back("status");
    // Copied before the pop, since the pop destroys the front element. With answers 2 and 4 the
    // calls give 2, 4, 4 and so on; as the last one stays, `front` is valid as long as a script
    // leaves at least one in.
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  void sleep(std::chrono::nanoseconds d) override {
    calls.push_back("sleep");
    slept += d;
  }
};

activation::ScmStatus state(uint32_t s, uint32_t win32 = 0, uint32_t specific = 0) { return {s, win32, specific}; }

TEST(Activation, EveryOutcomeWithItsTextAuditAndCalls) {
  struct Case {
    std::string name;
    std::function<void(FakeScm&)> script;
    std::string calls;  // e elevated, n enrolled, a set_auto, s start, q status, z sleep
    std::string event;
    // Compared as dumped text, so an extra, missing or changed field fails the case. nlohmann's
    // `json` sorts object keys, which makes the text independent of the order written here.
    json detail;
  };
  // The failures move forward through the steps, and a `calls` string that breaks off shows that
  // nothing later ran. Error 1056 from `start` is no failure: the status is still queried and the
  // record says already running. In "two waits" the answers 2, 2, 4 take three queries with two
  // sleeps between them, and 500 ms waited makes 250 ms a sleep.
  const std::vector<Case> cases = {
      {"not elevated", [](FakeScm& s) { s.is_elevated = false; }, "e", "service_activate_failed",
       {{"by", "activate"}, {"error", "administrator rights needed"}, {"reason", "not elevated"}}},
      {"not enrolled", [](FakeScm& s) { s.is_enrolled = false; }, "e n", "service_activate_failed",
       {{"by", "activate"},
        {"error", "not enrolled (config.json + device key missing) - tunnel stays inactive"},
        {"reason", "not enrolled"}}},
      {"not installed", [](FakeScm& s) { s.auto_error = activation::ScmError{"open service OndaraTunnel", 1060}; },
       "e n a", "service_activate_failed",
       {{"by", "activate"},
        {"error", "open service OndaraTunnel failed (win32 1060)"},
        {"reason", "set automatic failed"},
        {"win32", 1060}}},
      {"start refused", [](FakeScm& s) { s.start_error = 5; }, "e n a s", "service_activate_failed",
       {{"by", "activate"},
        {"error", "StartService failed (win32 5: access denied)"},
        {"reason", "start failed"},
        {"win32", 5}}},
      {"start without hint", [](FakeScm& s) { s.start_error = 1072; }, "e n a s", "service_activate_failed",
       {{"by", "activate"}, {"error", "StartService failed (win32 1072)"}, {"reason", "start failed"}, {"win32", 1072}}},
      {"already running", [](FakeScm& s) { s.start_error = 1056; }, "e n a s q", "service_activated",
       {{"already_running", true}, {"by", "activate"}, {"start", "Auto"}, {"state", "running"}, {"waited_ms", 0}}},
      {"two waits", [](FakeScm& s) { s.answers = {state(2), state(2), state(4)}; }, "e n a s q z q z q",
       "service_activated",
       {{"already_running", false}, {"by", "activate"}, {"start", "Auto"}, {"state", "running"}, {"waited_ms", 500}}},
      {"stopped with a start failure", [](FakeScm& s) { s.answers = {state(2), state(1, 1066, 11)}; },
       "e n a s q z q", "service_activate_failed",
       {{"by", "activate"},
        {"error",
         "service stopped right after the start: service exit 11: device key / certificate unreadable (folder ACL? "
         "DPAPI?) - see audit.log"},
        {"reason", "stopped immediately"},
        {"service_exit", 11},
        {"win32", 1066}}},
      {"stopped without enrolment", [](FakeScm& s) { s.answers = {state(1)}; }, "e n a s q", "service_activate_failed",
       {{"by", "activate"},
        {"error", "service stopped right after the start: service exited with code 0 (it found no enrolment) - see audit.log"},
        {"reason", "stopped immediately"},
        {"service_exit", 0},
        {"win32", 0}}},
      {"query fails later", [](FakeScm& s) { s.answers = {state(2), std::unexpected(6u)}; }, "e n a s q z q",
       "service_activate_failed",
       {{"by", "activate"}, {"error", "QueryServiceStatus failed (win32 6)"}, {"reason", "status query failed"}, {"win32", 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScm scm;
    c.script(scm);
    std::vector<std::pair<std::string, json>> audited;
    auto out = activation::activate_with(scm, 15s, "activate",
                                         [&](std::string_view e, const json& d) { audited.emplace_back(e, d); });
    // `at` throws on a name that is not in this map, so a call recorded under a new name fails the
    // case instead of passing unseen.
    const std::map<std::string, std::string> letter = {{"elevated", "e"}, {"enrolled", "n"}, {"set_auto", "a"},
                                                       {"start", "s"},    {"status", "q"},   {"sleep", "z"}};
    std::string calls;
    for (const auto& k : scm.calls) calls += (calls.empty() ? "" : " ") + letter.at(k);
    EXPECT_EQ(calls, c.calls);
    // Ends the test unless exactly one record was written, because the next lines index the first
    // one.
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0].first, c.event);
    EXPECT_EQ(audited[0].second.dump(), c.detail.dump());
    // The event name doubles as the expected outcome, so a case needs no separate success field.
    EXPECT_EQ(bool(out), c.event == "service_activated");
    if (!out) {
      EXPECT_EQ(activation::text(out.error()), c.detail["error"].get<std::string>());
    }
  }
}

TEST(Activation, AServiceThatStaysStartPendingTimesOutAfterSixtySleeps) {
  FakeScm scm;
  // A single answer repeats, so the service stays in state 2 however often it is asked.
  scm.answers = {state(2)};
  std::string event;
  auto out = activation::activate_with(scm, 15s, "enrol", [&](std::string_view e, const json& d) {
    event = e;
    EXPECT_EQ(d["by"], "enrol");
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(activation::text(out.error()), "service not RUNNING after the wait (state 2)");
  EXPECT_EQ(event, "service_activate_failed");
  // The status is asked once before the first sleep and again after each one: 15 s in steps of 250
  // ms gives 60 sleeps, so 1 + 60 = 61 queries.
  EXPECT_EQ(std::count(scm.calls.begin(), scm.calls.end(), "status"), 61);
  EXPECT_EQ(scm.slept, 15s);
}

TEST(Activation, ExitCodesAndTheirDescriptions) {
  activation::BodyResult ok;
  // The code in a `StartFailure`, here 12, becomes the second number of the pair; an error without
  // one gets 20. The first number, 1066, is the Windows code that tells a reader to look at the
  // service-specific one.
  activation::BodyResult start12 = std::unexpected(activation::BodyError{activation::StartFailure{12, "x"}, Error("x")});
  activation::BodyResult plain = std::unexpected(activation::BodyError{std::nullopt, Error("agent: boom")});
  EXPECT_EQ(activation::exit_code_of(ok), std::make_pair(0u, 0u));
  EXPECT_EQ(activation::exit_code_of(start12), std::make_pair(1066u, 12u));
  EXPECT_EQ(activation::exit_code_of(plain), std::make_pair(1066u, 20u));
  struct Case {
    uint32_t win32, specific;
    std::string text;
  };
  // With 1066 the second number picks the text, and 15 shows the fallback for a number without a
  // text of its own. Another code, such as 1067, is shown as a plain win32 number.
  for (const auto& c : std::vector<Case>{
           {0, 0, "service exited with code 0 (it found no enrolment)"},
           {1066, 10, "service exit 10: config.json unreadable or invalid"},
           {1066, 12, "service exit 12: service setup failed (allow-list settings / runtime)"},
           {1066, 20, "service exit 20: tunnel agent ended with an error"},
           {1066, 15, "service exit 15: unknown service-specific error"},
           {1067, 0, "service exit win32 1067"},
       })
    EXPECT_EQ(activation::describe_exit(c.win32, c.specific), c.text);
}

}  // namespace

namespace {

// The set-up lock keeps a second taker out until the first lets go; a taker that
// waited in vain goes on without it.
TEST(SetupLock, OneHolderAtATime) {
  testsupport::EnvGuard env{"VN_SERVICE_ROOT"};
  testsupport::TempDir table{"od-tun-lock"};
  setenv("VN_SERVICE_ROOT", table.path.c_str(), 1);
  // Held in an optional so that the test can let go of the lock at a chosen point with `reset`,
  // without closing a scope.
  std::optional<service::SetupLock> first = service::SetupLock::take(100ms);
  ASSERT_TRUE(first->held());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(service::SetupLock::take(300ms).held());
  // A lower bound: the losing taker has to use up its whole 300 ms before it gives up, not return
  // at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  first.reset();
  EXPECT_TRUE(service::SetupLock::take(100ms).held());
}

}  // namespace
