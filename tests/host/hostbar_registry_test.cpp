/*
 * Checks the process-wide list of live host sessions: who is shown, when a session is told to end,
 * and which grant counts as live. The fixture replaces the registry's surroundings with hooks that
 * read and count in its own fields, and points VN_CONFIG at a temporary folder where the log and
 * control_end.json are read and written. Tests register sessions, keep the returned numbers and
 * pass them back to end or query them. Because the registry outlives a single test, it is reset
 * before and after each one.
 */
#include "host/hostbar_registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "base/files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VN_CONFIG", dir_.c_str(), 1);
    // Sessions left over from an earlier test would change the counts and names expected here, so
    // the reset comes before the hooks are installed.
    hostbar::reset_for_tests();
    hostbar::Hooks h;
    h.indicator_on = [this] { return indicator_; };
    h.clear_controller = [this] { ++cleared_; };
    // The comma operator counts the start and then returns true, which reports the bar thread as
    // running without creating one.
    h.start_bar_thread = [this] { return ++bars_, true; };
    h.read_published = [this] { return published_; };
    h.tr_literal = [](std::string_view s) { return s == "Unbekannt" ? std::string("Unknown") : std::string(s); };
    hostbar::set_hooks(h);
  }
  void TearDown() override {
    hostbar::reset_for_tests();
    // The hooks capture this, so they must be gone before the fixture is destroyed.
    hostbar::set_hooks({});
  }
  std::string log() { return base::read_file(dir_ / "capture.log").value_or(""); }
  // Writes an end request for the grant fp, dated offset_s seconds from now; a negative offset
  // lies in the past.
  void control_end(const std::string& fp, int64_t offset_s) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(base::write_file_atomic(dir_ / "control_end.json",
                                        "{\"at\":" + std::to_string(now + offset_s) + ",\"fp\":\"" + fp + "\"}"));
  }

  testsupport::EnvGuard env_{"VN_CONFIG"};
  testsupport::TempDir tmp_{"od-reg"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path;
  bool indicator_ = true;
  int cleared_ = 0, bars_ = 0;
  std::optional<hostbar::PublishedView> published_;
};

TEST_F(Registry, NumbersVisibilityAndLiveFlag) {
  uint64_t a = hostbar::session_live("Ann", "");
  uint64_t b = hostbar::session_live(" Bob ", "");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(cleared_, 1) << "only the first registration clears the controller";
  EXPECT_EQ(bars_, 1) << "one bar thread for the process";
  EXPECT_EQ(hostbar::shown_session_names(), (std::vector<std::string>{"Ann", "Bob"}));
  hostbar::session_ended(a);
  EXPECT_TRUE(hostbar::any_session_live());
  hostbar::session_ended(b);
  EXPECT_FALSE(hostbar::any_session_live());
  EXPECT_EQ(cleared_, 2);
  uint64_t c = hostbar::session_live("C", "");
  EXPECT_EQ(c, b + 1) << "numbers keep counting";
  hostbar::session_ended(c);

  indicator_ = false;
  uint64_t hidden = hostbar::session_live("Hidden", "");
  uint64_t grant = hostbar::session_live("", "fp1");
  // The session is counted as live even though the indicator is off; the three earlier ones have
  // ended, hence 1.
  EXPECT_NE(log().find("host bar: session " + std::to_string(hidden) + " live (1 on this PC) (indicator off"),
            std::string::npos);
  // A session with a grant stays visible with the indicator off, and its empty name becomes
  // "Unbekannt", which the hook translates.
  EXPECT_EQ(hostbar::controller_names(), (std::vector<std::string>{"Unknown"})) << "only the grant is visible";
  EXPECT_EQ(hostbar::live_grant_fp().value(), "fp1");
  hostbar::session_ended(grant);
  EXPECT_FALSE(hostbar::any_session_live()) << "an invisible session alone shows nothing";
  // A notice makes its hidden session visible. The 101 characters given are cut to 80.
  hostbar::set_assistant_notice(true, std::string(100, 'n') + "\n", hidden);
  EXPECT_TRUE(hostbar::any_session_live());
  EXPECT_EQ(hostbar::assistant_notice()->size(), 80u);
  EXPECT_EQ(hostbar::shown_session_names(), (std::vector<std::string>{"Hidden"}));
  hostbar::session_ended(hidden);
  EXPECT_FALSE(hostbar::assistant_notice());

  auto before = log();
  hostbar::session_ended(99999);
  EXPECT_EQ(log(), before) << "unknown numbers log nothing";
}

TEST_F(Registry, EndRequestsAreAnsweredOnce) {
  uint64_t a = hostbar::session_live("A", "");
  EXPECT_FALSE(hostbar::should_end_session(a));
  hostbar::end_all_sessions();
  EXPECT_TRUE(hostbar::should_end_session(a));
  // The first true answer uses up the request, so asking again gives false.
  EXPECT_FALSE(hostbar::should_end_session(a));
  EXPECT_FALSE(hostbar::should_end_session(424242));
}

TEST_F(Registry, ControlEndFileWindow) {
  uint64_t s = hostbar::session_live("M", "grant-x");
  struct Case {
    std::string fp;
    int64_t offset;
    bool ends;
  } cases[] = {// a second may pass between writing and reading: keep a second off each edge
               {"grant-y", 0, false}, {"grant-x", -17, false}, {"grant-x", 7, false},
               {"grant-x", -14, true}, {"grant-x", 4, true}};
  // One session is asked throughout, and an accepted request does not block the next: the last two
  // cases both answer true. An accepted file is removed, while a refused one stays until the next
  // case overwrites it.
  for (auto& c : cases) {
    control_end(c.fp, c.offset);
    EXPECT_EQ(hostbar::should_end_session(s), c.ends) << c.fp << " " << c.offset;
    EXPECT_EQ(fs::exists(dir_ / "control_end.json"), !c.ends);
  }
  ASSERT_TRUE(base::write_file_atomic(dir_ / "control_end.json", "[broken"));
  EXPECT_FALSE(hostbar::should_end_session(s));
}

TEST_F(Registry, GrantOfAnotherProcessComesFromThePublishedState) {
  // No session is registered in this test, so the grant can only come from the read_published
  // hook. A state 10 seconds old counts, one 95 seconds old does not, and a fresh one with its
  // first field false is refused too.
  auto now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count());
  published_ = hostbar::PublishedView{true, "fp-agent", now - 10};
  EXPECT_EQ(hostbar::live_grant_fp().value(), "fp-agent");
  hostbar::reset_for_tests();
  published_ = hostbar::PublishedView{true, "fp-agent", now - 95};
  EXPECT_FALSE(hostbar::live_grant_fp()) << "too old";
  hostbar::reset_for_tests();
  published_ = hostbar::PublishedView{false, "fp-agent", now};
  EXPECT_FALSE(hostbar::live_grant_fp());
}

}  // namespace
