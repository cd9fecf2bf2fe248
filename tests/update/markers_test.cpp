/*
 * Tests the small marker files by which one process asks another to open the window after an
 * update or installation. The writer leaves a time, in the install marker also a session number;
 * the reader judges age, desktop and account, then opens the window, drops the marker or leaves it
 * for another process. The Reopen fixture points ProgramData at a temporary folder and replaces
 * clock, window start and log, so that the tests need neither a desktop nor real waiting.
 */
#include "update/markers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

// The limits are inclusive. A reopen marker lasts 900 s (1699999100 is fresh, one second less is
// not) and may lie in the future, here by 500 s. An install marker lasts 180 s and may be at most
// 60 s ahead. Its second number must be present and not negative; a further word is ignored.
TEST(Markers, AgeBoundaries) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string text;
    bool fresh;
  } reopen[] = {{"1699999100", true}, {"1699999099", false}, {" 1700000500\n", true}, {"", false},
                {"12x", false},       {"-5", false},         {"99999999999999999999", false}};
  for (const auto& c : reopen) EXPECT_EQ(update::reopen_marker_fresh(c.text, now), c.fresh) << c.text;

  struct Install {
    std::string text;
    bool readable, fresh;
  } install[] = {{"1699999820 2", true, true},     {"1699999819 2", true, false}, {"1700000060 1", true, true},
                 {"1700000061 1", true, false},    {"1700000000 3 extra", true, true}, {"1700000000 x", false, false},
                 {"1700000000", false, false},     {"1700000000 -1", false, false}};
  for (const auto& c : install) {
    auto m = update::read_install_marker(c.text);
    ASSERT_EQ(m.has_value(), c.readable) << c.text;
    if (m) {
      EXPECT_EQ(update::install_marker_fresh(*m, now), c.fresh) << c.text;
    }
  }
}

TEST(Markers, DesktopTest) {
  EXPECT_TRUE(update::may_open_window("Default", false));
  EXPECT_TRUE(update::may_open_window("DEFAULT", false));
  EXPECT_FALSE(update::may_open_window("Default", true));
  EXPECT_FALSE(update::may_open_window("Winlogon", false));
  EXPECT_FALSE(update::may_open_window("", false));
}

// Members are built before the constructor's body runs, so env_guard and dir exist before
// ProgramData is changed, although they stand below it. env() hands out pointers and lambdas into
// the fixture, so its result must not outlive the test.
class Reopen : public ::testing::Test {
 protected:
  Reopen() {
    setenv("ProgramData", dir.path.c_str(), 1);
    fs::create_directories(dir.path / "Ondara");
  }
  testsupport::EnvGuard env_guard{"ProgramData"};
  void mark(int64_t age) {
    std::ofstream(dir.path / "Ondara" / "gui-neustart.flag") << 1'700'000'000 - age;
  }
  bool marked() const { return fs::exists(dir.path / "Ondara" / "gui-neustart.flag"); }
  update::ReopenEnv env(const std::string& desktop, bool system) {
    update::ReopenEnv e;
    e.clock = &clock;
    e.desktop = desktop;
    e.local_system = system;
    e.start_window = [this] { return ++starts, Status{}; };
    e.log = [this](const std::string& l) { lines.push_back(l); };
    return e;
  }
  testsupport::TempDir dir{"od-markers"};
  base::ManualClock clock;  // wall 1'700'000'000
  int starts = 0;
  std::vector<std::string> lines;
};

// The marker goes in both cases; its age decides about the window, with 900 s as the last fresh
// value. starts is not reset in between, so the second 1 means that no further window was opened.
TEST_F(Reopen, FreshMarkerOpensOnceStaleOneGoes) {
  mark(900);
  update::reopen_ui_after_update(env("Default", false));
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(marked());
  EXPECT_EQ(lines, std::vector<std::string>{"UI reopened after the update"});

  mark(901);
  update::reopen_ui_after_update(env("Default", false));
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(marked());
}

TEST_F(Reopen, SystemOrLockScreenLeavesTheMarker) {
  mark(10);
  update::reopen_ui_after_update(env("Default", true));
  update::reopen_ui_after_update(env("Winlogon", false));
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(marked());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "UI not reopened here (desktop Default, SYSTEM true) - left for the user agent",
                       "UI not reopened here (desktop Winlogon, SYSTEM false) - left for the user agent"}));
}

TEST_F(Reopen, ResultAliveAndNoupdateFiles) {
  ASSERT_TRUE(update::write_result("ok 0.43.0", clock));
  EXPECT_EQ(*base::read_file(dir.path / "Ondara" / "update-result.txt"), "1700000000\nok 0.43.0");
  update::touch_ui_alive(clock);
  EXPECT_EQ(*base::read_file(dir.path / "Ondara" / "gui-laeuft.flag"), "1700000000");

  setenv("VN_CONFIG", (dir.path / "cfg").c_str(), 1);
  fs::create_directories(dir.path / "cfg");
  EXPECT_TRUE(update::auto_update_enabled());
  std::ofstream(dir.path / "cfg" / "noupdate") << "1";
  EXPECT_FALSE(update::auto_update_enabled());
  unsetenv("VN_CONFIG");

  // Without ProgramData the markers live in the machine folder under /var/lib.
  unsetenv("ProgramData");
  EXPECT_EQ(update::ui_reopen_flag().value_or(""), fs::path("/var/lib/Ondara/gui-neustart.flag"));
  // The folder is not created on demand: without it, writing the result fails.
  setenv("ProgramData", (dir.path / "missing").c_str(), 1);
  EXPECT_FALSE(update::write_result("x", clock));
}


// The agent's start after an installation: which marker opens, shows or stays.
TEST_F(Reopen, InstallMarkerOpensOnlyForItsSessionOnTheDesktop) {
  // A fresh marker for another session, desktop or account stays and is logged. A stale or
  // unreadable one goes silently. One that fits is used up even if the start fails, so a failure
  // is not retried, and a running window is signalled instead of started again. 1699999819 is 181
  // s old and 1700000061 is 61 s ahead, each one second past its limit.
  const fs::path flag = dir.path / "Ondara" / "consent" / "open-after-install.flag";
  fs::create_directories(flag.parent_path());
  struct Case {
    std::string text, desktop;
    bool system, running, start_fails;
    int starts, signals;
    bool kept;
    std::string line;
  } cases[] = {
      {"1700000000 7", "Default", false, false, false, 1, 0, false, "UI opened after the installation"},
      {"1700000000 7 extra", "default", false, false, false, 1, 0, false, "UI opened after the installation"},
      {"1700000000 7", "Default", false, true, false, 0, 1, false, ""},
      {"1700000000 7", "Default", false, false, true, 1, 0, false, "UI after installation not started: boom"},
      {"1700000000 8", "Default", false, false, false, 0, 0, true, "install marker left (desktop Default, SYSTEM false, session 7)"},
      {"1700000000 7", "Winlogon", false, false, false, 0, 0, true, "install marker left (desktop Winlogon, SYSTEM false, session 7)"},
      {"1700000000 7", "Default", true, false, false, 0, 0, true, "install marker left (desktop Default, SYSTEM true, session 7)"},
      {"1699999819 7", "Default", false, false, false, 0, 0, false, ""},
      {"1700000061 7", "Default", false, false, false, 0, 0, false, ""},
      {"1700000000 x", "Default", false, false, false, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(flag) << c.text;
    starts = 0;
    lines.clear();
    int signals = 0;
    auto e = env(c.desktop, c.system);
    e.session = 7;
    e.ui_instance_exists = [&] { return c.running; };
    e.signal_running_ui = [&] { ++signals; };
    if (c.start_fails) e.start_window = [this] { return ++starts, Status(base::fail("boom")); };
    update::open_ui_after_install(e);
    EXPECT_EQ(starts, c.starts) << c.text << " " << c.desktop;
    EXPECT_EQ(signals, c.signals) << c.text;
    EXPECT_EQ(fs::exists(flag), c.kept) << c.text << " " << c.desktop;
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.text;
  }
  fs::remove(flag);
  // The last case logged nothing, so lines is still empty when this call begins.
  update::open_ui_after_install(env("Default", false));  // no marker: nothing at all
  EXPECT_TRUE(lines.empty());
}

TEST_F(Reopen, InstallerWaitsForTheAgentThenStartsTheWindowItself) {
  const fs::path flag = dir.path / "Ondara" / "consent" / "open-after-install.flag";
  ASSERT_TRUE(update::mark_open_after_install(4, clock));
  EXPECT_EQ(*base::read_file(flag), "1700000000 4");

  std::vector<fs::path> launched;
  bool running = false;
  update::UserSessionEnv e;
  e.clock = &clock;
  e.ui_instance_exists = [&] { return running; };
  e.start_as_user = [&](const fs::path& p) { return launched.push_back(p), Status{}; };

  // Nobody takes the marker: 20 s of polling, then the installer removes it and starts the window.
  auto before = clock.now();
  // The 20 s pass on the manual clock. The marker must not survive this call, or an agent that
  // starts soon after would open a second window.
  EXPECT_EQ(update::open_ui_in_user_session("/opt/ondara/ondara", true, e),
            "window started via explorer (logged-in user)");
  EXPECT_EQ(clock.now() - before, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(launched, std::vector<fs::path>{"/opt/ondara/ondara"});

  // The agent took it (the marker is gone): nothing more to do.
  before = clock.now();
  // running is still false here: the missing marker alone counts as the agent's answer, without
  // any polling.
  EXPECT_EQ(update::open_ui_in_user_session("/opt/ondara/ondara", true, e),
            "window opened by the service agent (user session)");
  EXPECT_EQ(clock.now(), before);

  ASSERT_TRUE(update::mark_open_after_install(4, clock));
  running = true;
  // With a window already open the new marker has no use left, so it is removed here too.
  EXPECT_EQ(update::open_ui_in_user_session("/x", false, e), "window already open");
  EXPECT_FALSE(fs::exists(flag));

  running = false;
  e.start_as_user = [](const fs::path&) { return Status(base::fail("no user")); };
  // No marker is left at this point. With true, that state gave the agent's answer above; with
  // false, the start is tried and its error ends up in the text.
  EXPECT_EQ(update::open_ui_in_user_session("/x", false, e), "window not started: no user");
  EXPECT_EQ(launched.size(), 1u);
}

}  // namespace
