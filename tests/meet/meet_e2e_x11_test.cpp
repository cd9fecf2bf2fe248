// A whole meeting between two real `ondara` GUI processes, each on an X display of its
// own with the synthetic camera, through od-relay's meetings API, meeting server and
// media side in a private network. The test acts only through X input at the places
// the windows report and looks only at what the windows show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/viewer/second_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;

struct PrivateNetwork {
  std::string why = rtctest::enter_private_network();
};

// Rows of a picture holding a long run of steadily rising (or falling) brightness: the
// synthetic camera's luma climbs left to right, and only the own tile is mirrored.
struct Ramps {
  int rising = 0, falling = 0;
};

int luma(uint32_t rgb) { return int((((rgb >> 16) & 0xFF) * 77 + ((rgb >> 8) & 0xFF) * 150 + (rgb & 0xFF) * 29) >> 8); }

Ramps ramps(const meetx11::Picture& p) {
  Ramps r;
  // Steps of 4 px; a step may fall back a little (coding noise) or climb at most 12: an
  // edge of the interface is no ramp. Flat stretches count no rising steps.
  constexpr int kStep = 4, kMinRun = 120, kMinRise = 40, kSlack = 3, kMaxClimb = 12;
  for (int y = 0; y < p.height; y += 2) {
    bool found[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      const int dir = k == 0 ? 1 : -1;
      int start = 0, climbs = 0;
      for (int x = kStep; x < p.width + kStep; x += kStep) {
        const int d = x < p.width ? dir * (luma(p.at(x, y)) - luma(p.at(x - kStep, y))) : -1000;
        if (d >= -kSlack && d <= kMaxClimb) {
          climbs += d > 0;
          continue;
        }
        const int end = x - kStep, steps = (end - start) / kStep;
        if (end - start >= kMinRun && dir * (luma(p.at(end, y)) - luma(p.at(start, y))) >= kMinRise &&
            climbs * 5 >= steps * 2)
          found[k] = true;
        start = x;
        climbs = 0;
      }
    }
    r.rising += found[0];
    r.falling += found[1];
  }
  return r;
}

std::string describe(const Ramps& r) {
  return "rising rows " + std::to_string(r.rising) + ", falling rows " + std::to_string(r.falling);
}

// Red pixels of the unread badge at the top right corner of a toolbar button.
int badge_pixels(const meetx11::Picture& p, const testsupport::ItemRect& button) {
  int n = 0;
  for (int y = std::max(button.y0 - 4, 0); y < std::min(button.y0 + 14, p.height); ++y)
    for (int x = std::max(button.x1 - 14, 0); x < std::min(button.x1 + 4, p.width); ++x) {
      const uint32_t v = p.at(x, y);
      const int r = int(v >> 16) & 0xFF, g = int(v >> 8) & 0xFF, bl = int(v) & 0xFF;
      n += r > 180 && r - g > 80 && r - bl > 80;
    }
  return n;
}

// Writes a picture as PPM for a look at a failure.
void dump(const meetx11::Picture& p, const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  for (uint32_t v : p.px) {
    unsigned char c[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::fwrite(c, 1, 3, f);
  }
  std::fclose(f);
}

// One participant: its display, its driver and its process.
struct Side {
  Display* dpy = nullptr;
  meetx11::Driver x{nullptr};
  std::unique_ptr<Ondara> app;
  Window main = 0, meeting = 0;
  ~Side() {
    app.reset();
    if (dpy) XCloseDisplay(dpy);
  }
};

class MeetEndToEnd : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay, the displays and the programs run inside it
  fs::path dir = testing_relay::make_temp_dir("meete2e");
  std::unique_ptr<testsupport::SecondDisplay> second;
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir / "ca");
    return dir / "ca";
  }()};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", std::string(rtctest::kNetnsAddress) + ":0"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
  Side a, b;

  void SetUp() override {
    ASSERT_TRUE(net.why.empty()) << net.why;
    const char* shown = std::getenv("DISPLAY");
    ASSERT_NE(shown, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    second = std::make_unique<testsupport::SecondDisplay>("1280x800x24");
    ASSERT_TRUE(open(a, shown));
    ASSERT_TRUE(open(b, second->name())) << "cannot open " << second->name();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (Side* s : {&a, &b})
        if (s->app && s->meeting) dump(s->x.grab(s->meeting), s->app->dir() / "meeting.ppm");
      std::fprintf(stderr, "pictures and logs kept in %s\n", dir.c_str());
      return;
    }
    a.app.reset();
    b.app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static bool open(Side& s, const std::string& display) {
    s.dpy = XOpenDisplay(display.c_str());
    if (!s.dpy) return false;
    s.x = meetx11::Driver(s.dpy);
    XSetInputFocus(s.dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(s.dpy, False);
    return true;
  }

  void start(Side& s, const std::string& name, const std::string& display, bool signed_in) {
    fs::path home = dir / name;
    fs::create_directories(home / ".config/vantora");
    if (signed_in)
      (void)base::write_file_atomic(home / ".config/vantora/account.json",
                                    R"({"user":"alice","token":"tok-alice","synced":0})");
    std::vector<std::string> env{"VN_MEET=" + base,
                                 "SSL_CERT_FILE=" + ca.ca_cert.string(),
                                 "VN_TESTCAM=1",
                                 "VN_AUTOCONFIRM=1",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe,
                                 "DISPLAY=" + display};
    if (const char* pulse = std::getenv("PULSE_SERVER")) env.push_back(std::string("PULSE_SERVER=") + pulse);
    s.app = std::make_unique<Ondara>(home, relay.ws_url(), std::vector<std::string>{}, env);
  }

  std::string why(Side& s) {
    return "\n--- stderr\n" + s.app->err() + "\n--- capture.log\n" + s.app->log() + "\n--- items\n" +
           testsupport::slurp(s.app->dir() / "items.txt");
  }

  // A starts a meeting on the Meet page and joins; B types its ID and password into the
  // join card and joins from the pre-join screen.
  void join_both() {
    start(a, "anna", std::getenv("DISPLAY"), true);
    a.main = a.x.main_window(*a.app);
    ASSERT_NE(a.main, 0u) << "A's main window did not come up" << why(a);
    ASSERT_TRUE(a.x.click_until(*a.app, a.main, "nav:meet", "meet.start")) << why(a);
    ASSERT_TRUE(a.x.click(*a.app, a.main, "meet.start")) << why(a);
    std::string id, pass;
    ASSERT_TRUE(wait_for([&] {
      for (auto& [name, r] : a.app->items()) {
        if (name.starts_with("meet:id:")) id = name.substr(8);
        if (name.starts_with("meet:password:")) pass = name.substr(14);
      }
      return !id.empty() && !pass.empty();
    }, 20s)) << why(a);
    a.meeting = a.x.window_titled(*a.app);
    ASSERT_NE(a.meeting, 0u) << "A's meeting window did not open" << why(a);
    ASSERT_TRUE(a.x.click(*a.app, a.meeting, "meet.prejoin.join")) << why(a);
    ASSERT_TRUE(wait_for([&] { return a.app->item("meet.tb.people").has_value(); }, 20s)) << why(a);
    // Alone, A's window shows only its own, mirrored camera.
    Ramps alone;
    ASSERT_TRUE(wait_for([&] { return (alone = ramps(a.x.grab(a.meeting))).falling >= 30; }, 10s)) << describe(alone);
    EXPECT_LT(alone.rising, 10) << describe(alone);

    start(b, "bert", second->name(), false);
    b.main = b.x.main_window(*b.app);
    ASSERT_NE(b.main, 0u) << why(b);
    ASSERT_TRUE(b.x.click_until(*b.app, b.main, "nav:meet", "meet.join.id")) << why(b);
    ASSERT_TRUE(b.x.click(*b.app, b.main, "meet.join.id"));
    b.x.type(id);
    ASSERT_TRUE(b.x.click(*b.app, b.main, "meet.join.password"));
    b.x.type(pass);
    ASSERT_TRUE(b.x.click(*b.app, b.main, "meet.join.button"));
    b.meeting = b.x.window_titled(*b.app);
    ASSERT_NE(b.meeting, 0u) << "B's meeting window did not open" << why(b);
    ASSERT_TRUE(b.x.click(*b.app, b.meeting, "meet.prejoin.join")) << why(b);
    ASSERT_TRUE(wait_for([&] { return b.app->item("meet.tb.people").has_value(); }, 20s)) << why(b);
  }
};

TEST_F(MeetEndToEnd, EachSeesTheOthersCameraAndChatArrives) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  // The other's camera shows unmirrored in a tile of each meeting window within 10 s of
  // both having joined (the own tile is mirrored: its ramps fall).
  for (Side* s : {&b, &a}) {
    Ramps seen;
    EXPECT_TRUE(wait_for([&] { return (seen = ramps(s->x.grab(s->meeting))).rising >= 30; }, 10s))
        << (s == &a ? "A" : "B") << " shows no camera picture of the other: " << describe(seen) << why(*s);
  }

  // A chat line A types reaches B: first the badge on B's chat button, then the line once B
  // opens the chat.
  ASSERT_TRUE(a.x.click_until(*a.app, a.meeting, "meet.tb.12", "meet.chat.input")) << why(a);
  ASSERT_TRUE(a.x.click(*a.app, a.meeting, "meet.chat.input"));
  a.x.type("hallo bert");
  a.x.key(XK_Return);
  ASSERT_TRUE(wait_for([&] { return a.app->item("meet.chat.line:hallo bert").has_value(); }, 10s)) << why(a);
  auto button = b.x.settled(*b.app, "meet.tb.12");
  ASSERT_TRUE(button) << why(b);
  EXPECT_TRUE(wait_for([&] { return badge_pixels(b.x.grab(b.meeting), *button) >= 20; }, 10s))
      << "no unread badge on B's chat button" << why(b);
  ASSERT_TRUE(b.x.click_until(*b.app, b.meeting, "meet.tb.12", "meet.chat.input")) << why(b);
  EXPECT_TRUE(wait_for([&] { return b.app->item("meet.chat.line:hallo bert").has_value(); }, 10s)) << why(b);
}

}  // namespace
