// The settings page's rollout section in the real main window under Xvfb against
// od-relay: the signed-in user creates a set-up link, a headless host that was
// installed with its code redeems it after registering, and the section shows the
// claimed PC in place of the waiting link.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/json.hpp"
#include "net/account_session.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_for;

TEST(RolloutX11, ALinkMadeOnTheSettingsPageIsRedeemedByANewHostAndShownAsClaimed) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
  std::unique_ptr<Display, int (*)(Display*)> close_dpy(dpy, XCloseDisplay);
  int ev, er, maj, min;
  ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &er, &maj, &min)) << "the X server has no XTEST";

  testsupport::TempDir dir{"od-rollout-x11"};
  testsupport::EnvGuard env{"VN_ALLOW_INSECURE_RELAY", "HOME", "APPDATA"};
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse",
                           "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
                           "token add --handle ilse --token tok-ilse-1"}) {
    std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + dir.path.string() + "/relay' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  testing_relay::RelayProcess relay({"--insecure"}, dir.path / "relay");

  // Ilse's window, signed in through its account.json.
  const fs::path home = dir.path / "ilse";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("APPDATA");
  ASSERT_TRUE(account::save_session({"ilse", "tok-ilse-1", 0}));
  testsupport::GuiOndara g(home, relay.ws_url(), {}, {"OD_NO_WEBPANEL=1"});
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy, g.pid(), true)) != 0; }, 20000ms)) << g.err();
  auto why = [&] { return g.err() + g.log() + slurp(home / "items.txt"); };
  auto click = [&](const std::string& name) {
    return testsupport::click_when_settled(dpy, w, g, name);
  };
  auto first_item_with = [&](const std::string& prefix) {
    for (const auto& [name, r] : g.items())
      if (name.starts_with(prefix)) return name;
    return std::string();
  };

  ASSERT_TRUE(click("nav:settings")) << why();
  ASSERT_TRUE(click("tab:set.deploy")) << why();
  // The form starts with a made-up password, so the link can be created at once.
  ASSERT_TRUE(click("Link erzeugen")) << why();
  std::string pending;
  ASSERT_TRUE(wait_for([&] { return !(pending = first_item_with("dep-pending:")).empty(); }, 20000ms)) << why();
  const std::string code = pending.substr(std::string("dep-pending:").size());

  // A PC installed with that code: its job waits for the first registration, then redeems the code.
  const fs::path pc = dir.path / "pc";
  const fs::path pc_machine = testsupport::child_machine_folder(pc);
  fs::create_directories(pc_machine);
  std::ofstream(pc_machine / "pending-setup.json")
      << nlohmann::json{{"code", code}, {"name", "Kasse West"}, {"consent", "unattended"}}.dump();
  const char* display = std::getenv("DISPLAY");
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_TESTHOST=1",
                                  "VN_CONFIG=" + pc.string(), "HOME=" + pc.string(), "PATH=/usr/bin:/bin",
                                  "VN_REGISTRY_ROOT=" + (pc / "registry").string(),
                                  std::string("DISPLAY=") + (display ? display : ":0")});
  auto id = host.id(20s);
  ASSERT_TRUE(id) << slurp(pc / "capture.log");
  ASSERT_TRUE(wait_for([&] { return !fs::exists(pc_machine / "pending-setup.json"); }, 30000ms)) << slurp(pc / "capture.log");

  // The section lists again every 5 seconds: the claimed PC appears and its link is gone.
  std::string claimed;
  EXPECT_TRUE(wait_for([&] { return !(claimed = first_item_with("dep-claimed:")).empty(); }, 30000ms)) << why();
  auto digits = [](std::string t) {
    std::erase_if(t, [](char c) { return c < '0' || c > '9'; });
    return t;
  };
  EXPECT_EQ(digits(claimed), digits(*id)) << claimed << " " << *id;
  EXPECT_TRUE(wait_for([&] { return first_item_with("dep-pending:").empty(); }, 15000ms)) << why();
  testsupport::save_window_picture(dpy, w, "rollout-claimed");
}

}  // namespace
