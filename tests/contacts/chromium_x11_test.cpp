// Debian's Chromium as the browser candidate under Xvfb: joining an invitation
// opens its link in app mode, the request reaches a local server byte-exact,
// and shell metacharacters in the link run nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "contacts/friend_notices.hpp"
#include "platform/browser_launch.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

struct ChromiumX11 : ::testing::Test {
  testsupport::TempDir dir{"od-chromium"};
  testsupport::ScriptedHttp server{[](const testsupport::SeenRequest&) {
    return testsupport::ScriptedAnswer{200, "<html><body>Meeting</body></html>"};
  }};
  fs::path wrapper = dir.path / "chromium-wrapper";
  std::vector<std::string> pid_files;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium)) << "Debian's chromium package is not installed (scripts/install-deps.sh)";
    // A temporary profile, and the PID so that the test ends the browser it started. What
    // the browser keeps apart from its profile (the folder of its instance socket, which
    // it leaves behind, and its crash reports) goes below the test's folder too.
    const fs::path own = dir.path / "chromium";
    for (const char* d : {"tmp", "config", "cache"}) fs::create_directories(own / d);
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "echo $$ >> '" << (dir.path / "pids").string() << "'\n"
                              "export TMPDIR='" << (own / "tmp").string() << "' XDG_CONFIG_HOME='"
                           << (own / "config").string() << "' XDG_CACHE_HOME='" << (own / "cache").string() << "'\n"
                              "exec " << kChromium << " --user-data-dir='" << (own / "profile").string()
                           << "' --no-sandbox --no-first-run --no-default-browser-check --disable-gpu"
                              " --disable-dev-shm-usage --password-store=basic \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  void TearDown() override {
    std::ifstream in(dir.path / "pids");
    for (pid_t pid; in >> pid;) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid, SIGKILL);
    }
    // Its helpers too (the crash handler is left to the init process) before the folder goes.
    testsupport::end_processes_in(dir.path / "chromium");
  }

  std::string base() const {
    std::string url = server.relay_url();  // ws://127.0.0.1:PORT/vn/ws
    return "http://" + url.substr(5, url.find("/vn/") - 5);
  }
  app_meet::LinkServices links() {
    app_meet::LinkServices s;
    s.meeting_web_base = [this] { return base(); };
    s.relay_base = [] { return std::string("https://relay.test"); };
    s.open_app_window = [this](const std::string& url) {
      platform::BrowserLauncher l;
      l.candidates = {wrapper.string()};
      l.fallback = (dir.path / "no-fallback").string();
      return platform::open_app_window(url, l) == platform::BrowserStart::Browser ? app_meet::LaunchOutcome::Started
                                                                                  : app_meet::LaunchOutcome::Failed;
    };
    s.dismiss = [this](friends::RelayContext, std::vector<std::string> ids) { dismissed.push_back(ids); };
    return s;
  }
  bool request_seen(const std::string& target) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      for (const auto& r : server.requests())
        if (r.target == target) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string seen_targets() {
    std::string all;
    for (const auto& r : server.requests()) all += r.target + "\n";
    return all;
  }

  std::vector<std::vector<std::string>> dismissed;
};

TEST_F(ChromiumX11, JoiningOpensTheLinkInAppModeAndMetacharactersRunNothing) {
  const fs::path marker = dir.path / "marker";
  friends::Friends store;
  const std::string plain = base() + "/join?room=7&pass=x";
  const std::string nasty = base() + "/join?room=8&x=;touch$IFS" + marker.string() + "&y=$(touch$IFS" +
                            marker.string() + ")&z=|touch$IFS" + marker.string() + "&w=%26";
  store.invitation_list = {{.id = "i1", .link = plain}, {.id = "i2", .link = nasty}};
  std::string notice;

  app_meet::open_meeting_link(store, {"i1", plain, true}, notice, links());
  EXPECT_EQ(notice, "Meeting wird geöffnet.");
  EXPECT_TRUE(request_seen("/join?room=7&pass=x&app=1")) << seen_targets();

  app_meet::open_meeting_link(store, {"i2", nasty, true}, notice, links());
  EXPECT_EQ(notice, "Meeting wird geöffnet.");
  EXPECT_TRUE(request_seen(nasty.substr(base().size()) + "&app=1")) << seen_targets();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(store.invitations().empty());
  EXPECT_EQ(dismissed, (std::vector<std::vector<std::string>>{{"i1"}, {"i2"}}));
}

}  // namespace
