// In-meeting control between two real processes on a loopback od-relay: the
// controlled `ondara --meetfernsteuer` on the test display executes what the
// controller `ondara --meetfernsteuern` sends; the test is an X client there that
// records the clicks and keys.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#undef Status

#include <array>
#include <cstdio>
#include <functional>

#include "base/files.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/x11_clipboard_owner.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

struct Home {
  testsupport::TempDir dir{"od-ctl-home"};
  explicit Home(const std::string& token = "") {
    if (!token.empty()) {
      fs::create_directories(dir.path / ".config/vantora");
      (void)base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                    "{\"user\":\"alice\",\"token\":\"" + token + "\",\"synced\":0}");
    }
  }
};

// A window over the whole screen, red on the left and blue on the right, that takes the
// keyboard focus and records what arrives.
struct Recorder {
  Display* d = nullptr;
  Window w = 0;
  Recorder() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !(d = XOpenDisplay(name))) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | KeyPressMask;
    const int s = DefaultScreen(d);
    w = XCreateWindow(d, RootWindow(d, s), 0, 0, DisplayWidth(d, s), DisplayHeight(d, s), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XSetWindowBackground(d, w, 0xFF0000);
    const Window right = XCreateSimpleWindow(d, w, DisplayWidth(d, s) / 2, 0, DisplayWidth(d, s) / 2,
                                             DisplayHeight(d, s), 0, 0, 0x0000FF);
    XMapWindow(d, right);
    XMapRaised(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~Recorder() {
    if (d) {
      if (w) XDestroyWindow(d, w);
      XCloseDisplay(d);
    }
  }
  bool wait(XEvent& out, const std::function<bool(XEvent&)>& want, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XNextEvent(d, &out);
        if (want(out)) return true;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return false;
  }
  std::string typed(size_t n) {
    std::string s;
    XEvent e;
    while (s.size() < n && wait(e, [](XEvent& x) { return x.type == KeyPress; })) {
      char buf[8];
      KeySym ks;
      int len = XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      s.append(buf, static_cast<size_t>(std::max(len, 0)));
    }
    return s;
  }
};

struct PrivateNetwork {
  std::string why = rtctest::enter_private_network();
};

class ControlWorld : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay and the programs run inside it
  testsupport::TempDir ca_dir{"od-ctl-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", "10.77.0.1:0"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());

  void SetUp() override { ASSERT_TRUE(net.why.empty()) << net.why; }

  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args) const {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    std::vector<std::string> env{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe};
    if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
    return std::make_unique<Child>(std::move(args), std::move(env));
  }
};

TEST_F(ControlWorld, PointerTextAndRefusalsArriveThroughTheMeeting) {
  Recorder rec;
  ASSERT_TRUE(rec.d && rec.w) << "needs the test display";
  Home ha("tok-alice"), hb;
  auto a = ondara(ha, {"--meetfernsteuer", "--create", "Demo", "--name", "Anna", "--number", "123456789"});
  auto created = a->wait_for("created ");
  ASSERT_TRUE(created) << "the controlled side did not create a meeting";
  ASSERT_TRUE(a->wait_for("welcome "));
  auto b = ondara(hb, {"--meetfernsteuern", "--join", field(*created, "id"), field(*created, "pass"), "--name",
                       "Bert"});
  auto granted = a->wait_for("granted ", 30s);
  ASSERT_TRUE(granted);
  EXPECT_EQ(field(*granted, "path"), "rtc");
  ASSERT_TRUE(b->wait_for("controlling ", 15s));
  auto ready = b->wait_for("ctl-event ", 15s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find("\"t\":\"ready\""), std::string::npos) << *ready;
  EXPECT_NE(ready->find("\"w\":1920"), std::string::npos) << *ready;

  // The screen track carries pictures of this display: red left, blue right, 1920 x 1080.
  std::optional<std::string> pic;
  for (int i = 0; i < 20 && (pic = b->wait_for("screen-picture ", 15s)); ++i) {
    auto rgb = [](const std::string& v) {
      std::array<int, 3> c{};
      std::sscanf(v.c_str(), "%d,%d,%d", &c[0], &c[1], &c[2]);
      return c;
    };
    const auto l = rgb(field(*pic, "left")), r = rgb(field(*pic, "right"));
    if (l[0] > 180 && l[1] < 80 && l[2] < 80 && r[2] > 180 && r[0] < 80 && r[1] < 80) break;
    pic.reset();
  }
  ASSERT_TRUE(pic) << "no picture of the display arrived";
  EXPECT_EQ(field(*pic, "size"), "1920x1080");

  // A text another X client puts on the clipboard there reaches the controller.
  {
    hosttest::TestOwner owner("vom Host kopiert");
    std::optional<std::string> clip;
    while ((clip = b->wait_for("ctl-event ", 15s)) && clip->find("\"Clipboard\"") == std::string::npos) {
    }
    ASSERT_TRUE(clip) << "no clipboard text arrived";
    EXPECT_NE(clip->find("\"text\":\"vom Host kopiert\""), std::string::npos) << *clip;
  }

  b->write_line("move 5000 5000");
  b->write_line("click");
  XEvent e;
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; }));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x_root, 960);
  EXPECT_EQ(e.xbutton.y_root, 540);
  XSetInputFocus(rec.d, rec.w, RevertToParent, CurrentTime);
  XSync(rec.d, False);
  b->write_line("text abc");
  EXPECT_EQ(rec.typed(3), "abc");

  // Ctrl+Alt+Del is answered and nothing is injected.
  b->write_line("special 1");
  auto status = b->wait_for("ctl-event ", 15s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Strg+Alt+Entf geht nur"), std::string::npos) << *status;
  EXPECT_FALSE(rec.wait(e, [](XEvent& x) { return x.type == KeyPress; }, 500ms));

  // "bye" (with its revoke) ends the control on the controlled side.
  b->write_line("bye");
  auto ended = a->wait_for("control ended ", 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(field(*ended, "peer"), field(*granted, "peer"));
  b->write_line("raw {\"t\":\"MouseButton\",\"button\":0,\"down\":true}");
  EXPECT_TRUE(b->wait_for("not controlling: ", 15s)) << "the controller stopped too";
}

}  // namespace
