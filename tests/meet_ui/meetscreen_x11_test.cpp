// The meeting screens of real `ondara` main windows on the test X server against
// od-relay's meetings API and meeting server: A, signed in, starts a meeting on the
// Meet page, its meeting window (a native window of its own) shows the pre-join
// screen and joins; B types the ID and password into the join card and joins.
// Only X input (XTest) at the places the windows report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::make_temp_dir;
using testing_relay::RelayProcess;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;

class MeetScreenX11 : public ::testing::Test {
 protected:
  fs::path dir = make_temp_dir("meetscreen");
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir / "ca");
    return dir / "ca";
  }()};
  RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token", "alice:tok-alice"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
  Display* dpy = nullptr;
  meetx11::Driver x{nullptr};

  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    x = meetx11::Driver(dpy);
    ASSERT_NE(dpy, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // `meet_env`: VN_MEET names the meeting server; without it the relay's host serves it.
  std::unique_ptr<Ondara> start(const std::string& name, bool signed_in, bool meet_env = true) {
    fs::path home = dir / name;
    fs::create_directories(home / ".config/vantora");
    if (signed_in)
      (void)base::write_file_atomic(home / ".config/vantora/account.json",
                                    R"({"user":"alice","token":"tok-alice","synced":0})");
    std::vector<std::string> env{"SSL_CERT_FILE=" + ca.ca_cert.string(), "VN_TESTHOST=1", "VN_AUTOCONFIRM=1",
                                 "VN_NAME=" + name};
    if (meet_env) env.push_back("VN_MEET=" + base);
    return std::make_unique<Ondara>(home, relay.ws_url(), std::vector<std::string>{}, env);
  }

  Window main_window(Ondara& o) { return x.main_window(o); }
  Window meeting_window(Ondara& o) { return x.window_titled(o); }
  bool click(Ondara& o, Window w, const std::string& item) { return x.click(o, w, item); }
  bool click_until(Ondara& o, Window w, const std::string& item, const std::string& shows) {
    return x.click_until(o, w, item, shows);
  }
  void type(const std::string& text) { x.type(text); }
};

TEST_F(MeetScreenX11, StartOnTheMeetPageJoinFromThePreJoinScreenAndAJoinCardJoins) {
  auto a = start("anna", true);
  Window wa = main_window(*a);
  ASSERT_NE(wa, 0u) << "A's main window did not come up\n" << a->err();
  ASSERT_TRUE(click_until(*a, wa, "nav:meet", "meet.start"))
      << testsupport::slurp(a->dir() / "items.txt") << a->err() << a->log();
  ASSERT_TRUE(click(*a, wa, "meet.start")) << a->err() << testsupport::slurp(a->dir() / "items.txt");
  // The created meeting's ID and password show on the page; the meeting window opens.
  std::string id, pass;
  ASSERT_TRUE(wait_for([&] {
    for (auto& [name, r] : a->items()) {
      if (name.starts_with("meet:id:")) id = name.substr(8);
      if (name.starts_with("meet:password:")) pass = name.substr(14);
    }
    return !id.empty() && !pass.empty();
  }, 20s)) << a->err() << a->log();
  Window ma = meeting_window(*a);
  ASSERT_NE(ma, 0u) << "A's meeting window did not open";
  ASSERT_TRUE(click(*a, ma, "meet.prejoin.join"));
  ASSERT_TRUE(wait_for([&] { return a->item("meet.tb.people").has_value(); }, 20s))
      << "A's running meeting screen did not show\n" << a->log() << a->err() << testsupport::slurp(a->dir() / "items.txt");

  auto b = start("bert", false);
  Window wb = main_window(*b);
  ASSERT_NE(wb, 0u);
  ASSERT_TRUE(click_until(*b, wb, "nav:meet", "meet.join.id"));
  ASSERT_TRUE(click(*b, wb, "meet.join.id"));
  type(id);
  ASSERT_TRUE(click(*b, wb, "meet.join.password"));
  type(pass);
  ASSERT_TRUE(click(*b, wb, "meet.join.button"));
  Window mb = meeting_window(*b);
  ASSERT_NE(mb, 0u) << "B's meeting window did not open";
  ASSERT_TRUE(click(*b, mb, "meet.prejoin.join"));
  ASSERT_TRUE(wait_for([&] { return b->item("meet.tb.people").has_value(); }, 20s))
      << "B's running meeting screen did not show\n" << b->log();
  // Leaving closes B's meeting and shows the screen after it (pre-join or ended view), in the same window.
  ASSERT_TRUE(click(*b, mb, "meet.tb.15"));
  EXPECT_TRUE(wait_for([&] { return !b->item("meet.tb.people").has_value(); }, 10s));
}

// Without VN_MEET the meeting is made on the relay the PC talks to; its window, destroyed
// by another client, ends the meeting window only: the program, its main window and its
// host side stay.
TEST_F(MeetScreenX11, WithoutVnMeetTheRelayServesTheMeetingAndADestroyedMeetingWindowLeavesTheProgram) {
  auto a = start("anna", true, false);
  Window wa = main_window(*a);
  ASSERT_NE(wa, 0u) << "A's main window did not come up\n" << a->err();
  ASSERT_TRUE(click_until(*a, wa, "nav:meet", "meet.start")) << a->err() << a->log();
  ASSERT_TRUE(click(*a, wa, "meet.start")) << a->err();
  ASSERT_TRUE(wait_for([&] {
    for (auto& [name, r] : a->items())
      if (name.starts_with("meet:id:")) return true;
    return false;
  }, 20s)) << "no meeting made on the relay\n" << a->err() << a->log() << testsupport::slurp(a->dir() / "items.txt");
  Window ma = meeting_window(*a);
  ASSERT_NE(ma, 0u) << "A's meeting window did not open";
  ASSERT_TRUE(wait_for([&] { return a->item("meet.prejoin.join").has_value(); }, 20s));

  XDestroyWindow(dpy, ma);
  XSync(dpy, False);
  EXPECT_TRUE(wait_for([&] { return !a->item("meet.prejoin.join").has_value(); }, 10s))
      << testsupport::slurp(a->dir() / "items.txt");
  EXPECT_FALSE(a->wait_exit(3s)) << "the process ended\n" << a->err();
  // The main window still draws and the host is still registered.
  auto before = a->items_version();
  ASSERT_TRUE(click(*a, wa, "nav:home")) << a->err();
  EXPECT_TRUE(wait_for([&] { return a->items_version() != before; }, 10s));
  EXPECT_TRUE(wait_for([&] {
    for (auto& [name, r] : a->items())
      if (name.starts_with("own_id:") && name.find_first_of("0123456789") != std::string::npos) return true;
    return false;
  }, 10s)) << testsupport::slurp(a->dir() / "items.txt");
  EXPECT_EQ(a->err().find("Invalid DisplaySize"), std::string::npos) << a->err();
}

}  // namespace
