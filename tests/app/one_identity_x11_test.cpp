// Two programs of one PC identity against a real od-relay, the window on the test X
// server: a second start (plain, a set-up link, a meeting link) hands over to the running
// window and ends without registering, and a window beside a headless host leaves the
// host on the relay until it is gone. "Still registered" is what a viewer meets: the
// relay pairs it with the ID at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/instance_guard.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/viewer_side.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;

const std::string kHostedElsewhere =
    "host-status:Ein anderes Ondara-Programm dieses PCs ist schon am Relay angemeldet";

class OneIdentityX11 : public testsupport::XTestDisplayTest {
 protected:
  testsupport::TempDir tmp_{"od-oneid"};
  fs::path dir_ = tmp_.path / "pc";
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testing_relay::RelayProcess relay_{{"--insecure"}};

  void SetUp() override {
    testsupport::XTestDisplayTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    fs::create_directories(dir_ / "tmp");
  }

  // The environment of every program of this PC: one configuration, one machine hive
  // (so one identity), one runtime folder.
  std::vector<std::string> pc_env() const {
    const char* display = std::getenv("DISPLAY");
    return {"VN_RELAY=" + relay_.ws_url(),
            "VN_ALLOW_INSECURE_RELAY=1",
            "VN_CONFIG=" + dir_.string(),
            "HOME=" + dir_.string(),
            "VN_REGISTRY_ROOT=" + (dir_ / "registry").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "TMPDIR=" + (dir_ / "tmp").string(),
            "VN_PASSWORD=geheim77",
            "PATH=/usr/bin:/bin",
            "LIBGL_ALWAYS_SOFTWARE=1",
            std::string("DISPLAY=") + (display ? display : ":0")};
  }
  std::unique_ptr<testsupport::GuiOndara> window() {
    return std::make_unique<testsupport::GuiOndara>(dir_, relay_.ws_url(), std::vector<std::string>{},
                                                    std::vector<std::string>{"VN_PASSWORD=geheim77"});
  }
  static std::optional<std::string> own_id(const testsupport::GuiOndara& app) {
    for (const auto& [name, r] : app.items()) {
      if (!name.starts_with("own_id:") || name.find_first_of("0123456789") == std::string::npos) continue;
      std::string id;
      for (char c : name.substr(7))
        if (c != ' ') id += c;
      return id;
    }
    return std::nullopt;
  }
  // The relay pairs a viewer with `id` right away.
  bool pairs(const std::string& id) {
    testing_relay::ViewerSide v(relay_.ws_url(), id);
    return v.paired();
  }
  static bool has_item_starting(const testsupport::GuiOndara& app, const std::string& prefix) {
    for (const auto& [name, r] : app.items())
      if (name.starts_with(prefix)) return true;
    return false;
  }
};

TEST_F(OneIdentityX11, ASecondStartHandsOverAndTheRunningWindowStaysRegistered) {
  auto app = window();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for([&] { return (id = own_id(*app)).has_value(); }, 40s))
      << testsupport::slurp(dir_ / "items.txt") << app->err();
  ASSERT_TRUE(pairs(*id));

  const std::vector<std::vector<std::string>> starts = {
      {},
      {"ondara://setup/Abc-12_x"},
      {"ondara://meet/ABC?pass=1"},
  };
  for (size_t i = 0; i < starts.size(); ++i) {
    std::vector<std::string> args = {ONDARA_BUILD_DIR "/ondara"};
    args.insert(args.end(), starts[i].begin(), starts[i].end());
    const fs::path out = tmp_.path / ("second-" + std::to_string(i) + ".out");
    pid_t pid = testsupport::exec_child(args, pc_env(), out.string(), out.string());
    std::optional<int> code;
    wait_for([&] {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) != pid) return false;
      code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }, 20s);
    if (!code) testsupport::end_child(pid);
    SCOPED_TRACE(::testing::Message() << "second start " << i << ": " << testsupport::slurp(out));
    ASSERT_EQ(code, 0) << "the second start did not end by itself";
    EXPECT_NE(testsupport::slurp(out).find(main::kAlreadyRunningText), std::string::npos);
    EXPECT_TRUE(pairs(*id)) << "the running window lost its place at the relay";
    EXPECT_FALSE(has_item_starting(*app, "host-status:Relay-Fehler")) << testsupport::slurp(dir_ / "items.txt");
    EXPECT_EQ(own_id(*app), id);
  }
}

TEST_F(OneIdentityX11, AWindowBesideAHeadlessHostLeavesItRegisteredAndTakesOverWhenItEnds) {
  auto host = std::make_unique<testsupport::HeadlessHost>(ONDARA_BUILD_DIR "/ondara", pc_env());
  auto id = host->id(30s);
  ASSERT_TRUE(id) << "the headless host has no ID";

  auto app = window();
  ASSERT_TRUE(wait_for([&] { return app->item(kHostedElsewhere).has_value(); }, 40s))
      << testsupport::slurp(dir_ / "items.txt") << app->err();
  EXPECT_FALSE(own_id(*app)) << "the window shows no ID it does not hold";
  // A few of the host's status rounds with the window up.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(pairs(*id));
  auto lines = host->lines();
  for (const auto& l : lines) EXPECT_EQ(l.find("neu registriert"), std::string::npos) << l;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("ID " + *id + R"( \| Bereit - warte auf Verbindungen \| .*)")))
      << lines.back();

  // The window quits and the host stays; then the host ends and the window hosts the PC.
  app.reset();
  EXPECT_TRUE(pairs(*id));
  app = window();
  ASSERT_TRUE(wait_for([&] { return app->item(kHostedElsewhere).has_value(); }, 40s));
  host.reset();
  std::optional<std::string> taken;
  ASSERT_TRUE(wait_for([&] { return (taken = own_id(*app)).has_value(); }, 30s))
      << testsupport::slurp(dir_ / "items.txt");
  EXPECT_EQ(taken, id) << "one identity, one ID";
  EXPECT_TRUE(pairs(*id));
}

}  // namespace
