// A whole meeting between two real `ondara` GUI processes, each on an X display of its
// own with the synthetic camera, through od-relay's meetings API, meeting server and
// media side in a private network. The test acts only through X input at the places
// the windows report and looks only at what the windows show.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.hpp"
#include "meet/signal/connection.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/participant_pulse.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/viewer/second_display.hpp"

#include <X11/extensions/XInput.h>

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

// A picture on a display that no window list names (no title): magenta left, green
// right. It takes the keyboard focus when asked and records the keys that arrive.
struct Board {
  Display* d = nullptr;
  Window w = 0;
  int x = 0, y = 0, width = 0, height = 0;
  Board(const std::string& display, int x_, int y_, int w_, int h_) : x(x_), y(y_), width(w_), height(h_) {
    if (!(d = XOpenDisplay(display.c_str()))) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask;
    a.background_pixel = 0xFF00FF;
    w = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapWindow(d, XCreateSimpleWindow(d, w, width / 2, 0, unsigned(width - width / 2), unsigned(height), 0, 0,
                                      0x00FF00));
    XMapRaised(d, w);
    XSync(d, False);
  }
  ~Board() {
    if (d) XCloseDisplay(d);
  }
  void focus() {
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  // The text typed into it until `n` characters came or 10 s passed.
  std::string typed(size_t n) {
    std::string s;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (s.size() < n && std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0 && s.size() < n) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress) continue;
        char buf[8];
        KeySym ks;
        int len = XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        s.append(buf, size_t(std::max(len, 0)));
      }
      std::this_thread::sleep_for(20ms);
    }
    return s;
  }
};

// The board as a picture shows it: the longest row run of its two colours, grown up and
// down in it (a smaller copy elsewhere, e.g. in an own preview, is left out).
struct BoardSeen {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool found() const { return x1 - x0 >= 40 && y1 - y0 >= 30; }
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

bool board_colour(uint32_t v) {
  const int r = int(v >> 16) & 0xFF, g = int(v >> 8) & 0xFF, b = int(v) & 0xFF;
  return (r > 200 && g < 70 && b > 200) || (r < 70 && g > 200 && b < 70);
}

BoardSeen board_in(const meetx11::Picture& p) {
  BoardSeen best;
  int row = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width;) {
      if (!board_colour(p.at(x, y))) {
        ++x;
        continue;
      }
      // The scaled seam between the two colours blends them: gaps of a few pixels are part of it.
      int e = x;
      for (int k = 1; k <= 4 && e + k < p.width;)
        if (board_colour(p.at(e + k, y)))
          e += k, k = 1;
        else
          ++k;
      if (e - x > best.x1 - best.x0) best.x0 = x, best.x1 = e, row = y;
      x = e + 1;
    }
  if (row < 0) return BoardSeen{};
  // A quarter in: the middle is the seam.
  const int mid = best.x0 + (best.x1 - best.x0) / 4;
  best.y0 = best.y1 = row;
  while (best.y0 > 0 && board_colour(p.at(mid, best.y0 - 1))) --best.y0;
  while (best.y1 + 1 < p.height && board_colour(p.at(mid, best.y1 + 1))) ++best.y1;
  return best;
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

using Pulse = testsupport::ParticipantPulse;

// Share of a 440 Hz tone in 16-bit mono samples at 48 kHz (Goertzel power over the
// whole power), and the samples' RMS.
struct Tone {
  double share = 0, rms = 0;
};
Tone tone_in(const std::vector<int16_t>& v) {
  Tone t;
  if (v.size() < 1200) return t;
  const double w = 2 * M_PI * 440.0 / 48000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, all = 0;
  for (int16_t x : v) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    all += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  t.rms = std::sqrt(all / double(v.size()));
  t.share = all > 0 ? 2 * power / (double(v.size()) * all) : 0;
  return t;
}

// The third participant: a signalling client of its own in the test, without media,
// that keeps every meeting event it hears in order.
struct Carla {
  std::optional<meetsig::MeetSigLink> link;
  std::vector<meetsig::MeetEvent> heard;
  std::string join(const std::string& base, const std::string& id, const std::string& pass,
                   const std::string& name = "Carla") {
    auto l = meetsig::connect(base, id, pass, name, "", false, false);
    if (!l) return l.error().text();
    link.emplace(std::move(*l));
    return {};
  }
  void take() {
    while (link)
      if (auto e = link->events.try_recv()) heard.push_back(std::move(*e));
      else break;
  }
  // What Carla heard from `from` on, for a failure message: event kinds, and why a link ended.
  std::string since(size_t from) {
    take();
    std::string out = "\n--- Carla heard (event kinds):";
    for (size_t i = from; i < heard.size(); ++i) {
      out += " " + std::to_string(heard[i].index());
      if (auto* g = std::get_if<meetsig::ev::Getrennt>(&heard[i])) out += "(Getrennt: " + g->text + ")";
    }
    return out;
  }
  // Index of the first event that `f` accepts, after `from`; -1 when none came within `limit`.
  template <class F>
  int wait(F f, size_t from = 0, std::chrono::milliseconds limit = 10s) {
    int at = -1;
    wait_for([&] {
      take();
      for (size_t i = from; i < heard.size() && at < 0; ++i)
        if (f(heard[i])) at = int(i);
      return at >= 0;
    }, limit);
    return at;
  }
};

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
  std::string second_screen = "1920x1080x24";  // B's display
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir / "ca");
    return dir / "ca";
  }()};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", std::string(rtctest::kNetnsAddress) + ":0"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
  Pulse pulse_a{dir / "pulse-a"}, pulse_b{dir / "pulse-b"};
  Side a, b;
  std::string id, pass;
  std::string a_pulse;  // A's sound server when not its own daemon

  void SetUp() override {
    ASSERT_TRUE(net.why.empty()) << net.why;
    for (const Pulse* p : {&pulse_a, &pulse_b}) ASSERT_TRUE(p->why.empty()) << p->why;
    setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    const char* shown = std::getenv("DISPLAY");
    ASSERT_NE(shown, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    second = std::make_unique<testsupport::SecondDisplay>(second_screen.c_str());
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
    env.push_back("PULSE_SERVER=" + (&s == &a ? (a_pulse.empty() ? pulse_a.server() : a_pulse) : pulse_b.server()));
    s.app = std::make_unique<Ondara>(home, relay.ws_url(), std::vector<std::string>{}, env);
  }

  std::string why(Side& s) {
    return "\n--- stderr\n" + s.app->err() + "\n--- capture.log\n" + s.app->log() + "\n--- items\n" +
           testsupport::slurp(s.app->dir() / "items.txt");
  }

  // A starts a meeting on the Meet page and joins it alone; `seen` learns each of its
  // windows as it comes, `pre_join` runs on the pre-join screen.
  void join_a(const std::function<void(Window, const char*)>& seen = {}, const std::function<void()>& pre_join = {}) {
    id.clear();
    pass.clear();
    start(a, "anna", std::getenv("DISPLAY"), true);
    a.main = a.x.main_window(*a.app);
    ASSERT_NE(a.main, 0u) << "A's main window did not come up" << why(a);
    if (seen) seen(a.main, "main window");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(a.x.click_until(*a.app, a.main, "nav:meet", "meet.start")) << why(a);
    ASSERT_TRUE(a.x.click(*a.app, a.main, "meet.start")) << why(a);
    ASSERT_TRUE(wait_for([&] {
      for (auto& [name, r] : a.app->items()) {
        if (name.starts_with("meet:id:")) id = name.substr(8);
        if (name.starts_with("meet:password:")) pass = name.substr(14);
      }
      return !id.empty() && !pass.empty();
    }, 20s)) << why(a);
    a.meeting = a.x.window_titled(*a.app);
    ASSERT_NE(a.meeting, 0u) << "A's meeting window did not open" << why(a);
    if (seen) seen(a.meeting, "meeting window");
    if (pre_join) pre_join();
    ASSERT_TRUE(a.x.click(*a.app, a.meeting, "meet.prejoin.join")) << why(a);
    ASSERT_TRUE(wait_for([&] { return a.app->item("meet.tb.people").has_value(); }, 20s)) << why(a);
  }

  // A starts and joins; B types its ID and password into the join card and joins from the
  // pre-join screen.
  void join_both() {
    ASSERT_NO_FATAL_FAILURE(join_a());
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

// Whether `upper` lies above `lower` among the root's children.
bool stacked_above(Display* d, Window upper, Window lower) {
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  int up = -1, low = -1;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n; ++i) {
    if (kids[i] == upper) up = int(i);
    if (kids[i] == lower) low = int(i);
  }
  if (kids) XFree(kids);
  return up > low && low >= 0;
}

// A click at a root position through the display's own mouse device ("Xvfb mouse"), which
// the program counts as local input, unlike XTest's device.
bool local_click(Display* d, int x, int y) {
  int n = 0;
  XDeviceInfo* list = XListInputDevices(d, &n);
  XID id = 0;
  for (int i = 0; i < n; ++i)
    if (std::string(list[i].name) == "Xvfb mouse") id = list[i].id;
  if (list) XFreeDeviceList(list);
  XDevice* dev = id ? XOpenDevice(d, id) : nullptr;
  if (!dev) return false;
  int axes[2] = {x, y};
  XTestFakeDeviceMotionEvent(d, dev, False, 0, axes, 2, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(150ms);
  XTestFakeDeviceButtonEvent(d, dev, 1, True, axes, 2, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(80ms);
  XTestFakeDeviceButtonEvent(d, dev, 1, False, axes, 2, CurrentTime);
  XSync(d, False);
  XCloseDevice(d, dev);
  return true;
}

// A top-level window of the display by its WM_CLASS class name.
Window window_of_class(Display* d, const std::string& name) {
  Window root = DefaultRootWindow(d), parent, *kids = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XClassHint h{};
    if (!XGetClassHint(d, kids[i], &h)) continue;
    XWindowAttributes a;
    if (h.res_class && name == h.res_class && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
      found = kids[i];
    if (h.res_name) XFree(h.res_name);
    if (h.res_class) XFree(h.res_class);
  }
  if (kids) XFree(kids);
  return found;
}

// Whether a client asked to iconify `w` (ICCCM WM_CHANGE_STATE to the root; without a
// window manager on the test display nothing else happens to it).
bool iconify_asked(Display* d, Window w) {
  const Atom change = XInternAtom(d, "WM_CHANGE_STATE", False);
  XEvent e;
  while (XCheckTypedEvent(d, ClientMessage, &e))
    if (e.xclient.message_type == change && e.xclient.window == w && e.xclient.data.l[0] == IconicState) return true;
  return false;
}

TEST_F(MeetEndToEnd, CameraPicturesChatAndVoiceReachTheOther) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  // The other's camera shows unmirrored in a tile of each meeting window within 10 s of
  // both having joined (the own tile is mirrored: its ramps fall).
  for (Side* s : {&b, &a}) {
    Ramps seen;
    EXPECT_TRUE(wait_for([&] { return (seen = ramps(s->x.grab(s->meeting))).rising >= 30; }, 10s))
        << (s == &a ? "A" : "B") << " shows no camera picture of the other: " << describe(seen) << why(*s);
  }

  // A chat line A types reaches B (first the badge on B's chat button, then the line once B
  // opens the chat) and Carla, a third participant.
  Carla carla;
  ASSERT_EQ(carla.join(base, id, pass), "");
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
  EXPECT_GE(carla.wait([](meetsig::MeetEvent& e) {
    auto* c = std::get_if<meetsig::ev::Chat>(&e);
    return c && c->text == "hallo bert";
  }), 0) << "Carla did not get A's chat line";

  // Dora, a scripted participant with media, is told about A's tracks as A's one offer
  // and its publishes made them: voice, camera, screen, each once and in that order.
  {
    fs::create_directories(dir / "dora" / "cfg");
    meettest::Child dora({ONDARA_BUILD_DIR "/ondara", "--meetempfang", "--join", id, pass, "--name", "Dora",
                          "--seconds", "6"},
                         {"HOME=" + (dir / "dora").string(), "VN_CONFIG=" + (dir / "dora" / "cfg").string(),
                          "VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(),
                          std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe, "PULSE_SERVER=" + pulse_b.server()});
    auto welcome = dora.wait_for("welcome ", 20s);
    ASSERT_TRUE(welcome) << "Dora did not join";
    const auto host_at = welcome->find(" host=");
    ASSERT_NE(host_at, std::string::npos) << *welcome;
    const std::string host = welcome->substr(host_at + 6, welcome->find(' ', host_at + 6) - host_at - 6);
    std::vector<std::string> of_a;
    while (auto l = dora.line(15s)) {
      if (l->starts_with("result ")) break;
      if (!l->starts_with("track ") || l->find(" peer=" + host + " ") == std::string::npos) continue;
      of_a.push_back(l->substr(l->find(" kind=") + 1));
    }
    EXPECT_EQ(of_a, (std::vector<std::string>{"kind=audio screen=0", "kind=video screen=0", "kind=video screen=1"}));
  }

  // A tone played into B's microphone is heard on A's speaker.
  {
    std::vector<int16_t> tone(48000 * 8);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(9000 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    const fs::path tone_file = dir / "tone.raw", heard_file = dir / "heard.raw";
    ASSERT_TRUE(base::write_file_atomic(
        tone_file, std::string_view(reinterpret_cast<const char*>(tone.data()), tone.size() * 2)));
    const std::vector<std::string> fmt{"--raw", "--format=s16le", "--rate=48000", "--channels=1"};
    std::vector<std::string> rec{"/usr/bin/parec", "-s", pulse_a.server(), "-d", "spk.monitor"};
    rec.insert(rec.end(), fmt.begin(), fmt.end());
    std::vector<std::string> play{"/usr/bin/pacat", "-s", pulse_b.server(), "-d", "mic"};
    play.insert(play.end(), fmt.begin(), fmt.end());
    play.push_back(tone_file.string());
    pid_t recorder = testsupport::exec_child(rec, {"HOME=" + dir.string()}, heard_file.string(), "/dev/null");
    pid_t player = testsupport::exec_child(play, {"HOME=" + dir.string()}, "/dev/null", "/dev/null");
    // A steady tone is no speech: it comes through in bursts. Heard is heard: some 25-ms
    // blocks (11 whole periods) that are mostly 440 Hz.
    int blocks = 0;
    Tone loudest;
    wait_for([&] {
      auto bytes = base::read_file(heard_file);
      if (!bytes) return false;
      blocks = 0;
      for (size_t at = 0; at + 2400 <= bytes->size(); at += 2400) {
        std::vector<int16_t> v(1200);
        std::memcpy(v.data(), bytes->data() + at, 2400);
        const Tone t = tone_in(v);
        if (t.rms > loudest.rms) loudest = t;
        blocks += t.share > 0.6 && t.rms > 300;
      }
      return blocks >= 6;
    }, 8s);
    testsupport::end_child(player);
    testsupport::end_child(recorder);
    EXPECT_GE(blocks, 6) << "A's speaker: loudest block 440 Hz share " << loudest.share << ", RMS " << loudest.rms;
  }
}

}  // namespace

namespace {

// Wheels the settings panel until `item` lies well inside A's meeting window, then clicks it.
void click_in_settings(Side& a, const std::string& item) {
  XWindowAttributes at;
  XGetWindowAttributes(a.dpy, a.meeting, &at);
  for (int i = 0; i < 15; ++i) {
    auto r = a.x.settled(*a.app, item);
    ASSERT_TRUE(r) << item;
    if (r->y1 <= at.height - 60 && r->y0 >= 60) break;
    a.x.move_to(a.meeting, r->cx(), at.height / 2);
    const int wheel = r->y0 < 60 ? 4 : 5;
    for (int k = 0; k < 3; ++k) {
      XTestFakeButtonEvent(a.dpy, wheel, True, CurrentTime);
      XTestFakeButtonEvent(a.dpy, wheel, False, CurrentTime);
      XSync(a.dpy, False);
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(a.x.click(*a.app, a.meeting, item)) << item;
}

// The settings panel of a running meeting shows the engine's echo section; picking
// "Brenvik (bisherige)" switches the running engine, is stored, and the next start uses it.
TEST_F(MeetEndToEnd, TheSettingsPanelSwitchesTheEchoCanceller) {
  ASSERT_NO_FATAL_FAILURE(join_a());
  const std::string brenvik = "meet.radio:echo:Brenvik (bisherige)";
  ASSERT_TRUE(a.x.click_until(*a.app, a.meeting, "meet.tb.11", brenvik)) << why(a);
  ASSERT_NO_FATAL_FAILURE(click_in_settings(a, brenvik)) << why(a);
  const fs::path stored = dir / "anna" / "meet-echo-mode";
  EXPECT_TRUE(wait_for([&] { return base::read_file(stored).value_or("") == "brenvik"; }, 10s));
  EXPECT_TRUE(wait_for([&] {
    return a.app->err().find("microphone reopened, canceller brenvik (mode brenvik)") != std::string::npos;
  }, 10s)) << "the running engine did not switch" << why(a);
  // A restart starts the engine with the stored mode.
  a.app.reset();
  ASSERT_NO_FATAL_FAILURE(join_a());
  EXPECT_TRUE(wait_for([&] {
    return a.app->err().find("meetaudio: microphone canceller brenvik (mode brenvik)") != std::string::npos;
  }, 15s)) << why(a);
}

// Every choice of both radio sections, clicked in the real window, is stored as its own
// word, "Automatisch" in both; and no two widgets of the window share an id.
TEST_F(MeetEndToEnd, EveryChoiceOfTheSettingsSectionsCanBeClicked) {
  ASSERT_NO_FATAL_FAILURE(join_a());
  ASSERT_TRUE(a.x.click_until(*a.app, a.meeting, "meet.tb.11", "meet.radio:quality:Automatisch")) << why(a);
  struct Case {
    const char* item;
    const char* file;
    const char* word;
  } cases[] = {
      {"meet.radio:quality:Hoch (1280×720, 30 fps)", "meet-video-quality", "high"},
      {"meet.radio:quality:Niedrig (640×360, 15 fps)", "meet-video-quality", "low"},
      {"meet.radio:quality:Mittel (960×540, 24 fps)", "meet-video-quality", "medium"},
      {"meet.radio:quality:Automatisch", "meet-video-quality", "auto"},
      {"meet.radio:echo:Brenvik (bisherige)", "meet-echo-mode", "brenvik"},
      {"meet.radio:echo:Automatisch", "meet-echo-mode", "auto"},
      {"meet.radio:echo:Windows-Echounterdrückung", "meet-echo-mode", "windows"},
      {"meet.radio:echo:WebRTC (wie im Browser)", "meet-echo-mode", "webrtc"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(click_in_settings(a, c.item)) << why(a);
    const fs::path stored = dir / "anna" / c.file;
    EXPECT_TRUE(wait_for([&] { return base::read_file(stored).value_or("") == c.word; }, 10s))
        << c.item << ": stored " << base::read_file(stored).value_or("(nothing)") << why(a);
  }
  for (auto& [name, r] : a.app->items()) EXPECT_FALSE(name.starts_with("ui.shared-id:")) << name;
}

// Asks windows what a window manager asks (_NET_WM_PING) every 40 ms, each again once it
// answered, and keeps each window's longest wait for an answer in each step of the test; a
// window's thread that hangs in a call answers late or never.
class Pinger {
 public:
  explicit Pinger(const char* display) : dpy_(XOpenDisplay(display)) {
    if (!dpy_) return;
    protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Pinger() {
    thread_ = {};
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void watch(Window w, std::string name) {
    std::lock_guard l(mu_);
    windows_[w] = {};
    windows_[w].name = std::move(name);
  }
  // What the test does now, named with each window's longest wait.
  void step(std::string what) {
    std::lock_guard l(mu_);
    step_ = std::move(what);
  }
  // Each window's longest wait in each step (an unanswered ping counts as long as it is
  // open, in the step it was sent in), in the order the steps came, and its answers.
  struct Longest {
    std::string window;
    std::vector<std::pair<std::string, double>> steps;
    int answers = 0;
  };
  std::vector<Longest> longest() {
    std::lock_guard l(mu_);
    std::vector<Longest> out;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [w, v] : windows_) {
      Longest x{v.name, v.steps, v.answers};
      // Shown when it is the step's longest wait.
      if (const double open = v.sent ? std::chrono::duration<double, std::milli>(now - *v.sent).count() : 0;
          open > longest_in(x.steps, v.sent_during))
        note(x.steps, v.sent_during + " (unanswered)", open);
      out.push_back(x);
    }
    return out;
  }

 private:
  struct Watched {
    std::string name;
    std::optional<std::chrono::steady_clock::time_point> sent;
    std::string sent_during;  // the step when the open ping was sent
    long serial = 0;
    std::vector<std::pair<std::string, double>> steps;
    int answers = 0;
    std::chrono::steady_clock::time_point next{};
  };
  static double longest_in(const std::vector<std::pair<std::string, double>>& steps, const std::string& step) {
    for (auto& [s, ms] : steps)
      if (s == step) return ms;
    return 0;
  }
  static void note(std::vector<std::pair<std::string, double>>& steps, const std::string& step, double ms) {
    auto it = std::find_if(steps.begin(), steps.end(), [&](auto& s) { return s.first == step; });
    if (it == steps.end()) {
      steps.emplace_back(step, ms);
    } else {
      it->second = std::max(it->second, ms);
    }
  }
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard l(mu_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [w, v] : windows_) {
          if (v.sent || now < v.next) continue;
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = w;
          e.xclient.message_type = protocols_;
          e.xclient.format = 32;
          e.xclient.data.l[0] = long(ping_);
          e.xclient.data.l[1] = v.serial = ++serial_;
          e.xclient.data.l[2] = long(w);
          XSendEvent(dpy_, w, False, NoEventMask, &e);
          v.sent = now;
          v.sent_during = step_;
        }
        XFlush(dpy_);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 10);
      std::lock_guard l(mu_);
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != ClientMessage || e.xclient.message_type != protocols_ || Atom(e.xclient.data.l[0]) != ping_) continue;
        auto it = windows_.find(Window(e.xclient.data.l[2]));
        if (it == windows_.end() || !it->second.sent || e.xclient.data.l[1] != it->second.serial) continue;
        const auto now = std::chrono::steady_clock::now();
        note(it->second.steps, it->second.sent_during, std::chrono::duration<double, std::milli>(now - *it->second.sent).count());
        ++it->second.answers;
        it->second.sent.reset();
        it->second.next = now + 40ms;
      }
    }
  }

  Display* dpy_ = nullptr;
  Atom protocols_ = 0, ping_ = 0;
  std::mutex mu_;
  std::map<Window, Watched> windows_;
  std::string step_;
  long serial_ = 0;
  std::jthread thread_;
};

// With a sound server that takes the connection and never answers, no window waits for it:
// the main window and the meeting window answer within 150 ms on the main window's sound
// settings, while the meeting window opens, on the pre-join screen, while joining, in the
// meeting and in its settings panel; the meeting joins and says that it runs without sound.
TEST_F(MeetEndToEnd, AHungSoundServerStallsNoWindowAndTheMeetingSaysSoundIsMissing) {
  testsupport::HungPulseServer hung(dir);
  ASSERT_EQ(hung.why, "");
  a_pulse = "unix:" + hung.socket_path.string();
  Pinger ping(std::getenv("DISPLAY"));
  ASSERT_TRUE(ping.ok());
  // Judged at the end, and also when a step fails: a window that hung shows as such.
  struct Checked {
    Pinger& ping;
    bool done = false;
    ~Checked() {
      for (const auto& w : ping.longest()) {
        std::printf("%s: %d answers, the longest in each step:\n", w.window.c_str(), w.answers);
        for (auto& [step, ms] : w.steps) {
          std::printf("  %6.0f ms  %s\n", ms, step.c_str());
          EXPECT_LE(ms, 150) << w.window << " did not answer for " << ms << " ms during " << step;
        }
        if (done) {
          EXPECT_GT(w.answers, 50) << w.window;
        }
      }
    }
  } checked{ping};
  // First the main window's sound settings, which list the devices; then the pre-join
  // screen while its level meter asks the server (up to 5 s).
  auto seen = [&](Window w, const char* name) {
    if (w != a.main) {
      ping.watch(w, name);
      ping.step("pre-join screen");
      return;
    }
    ping.watch(w, name);
    ping.step("the main window's first seconds");
    std::this_thread::sleep_for(2s);
    ping.step("main window's sound settings");
    ASSERT_TRUE(a.x.click_until(*a.app, a.main, "nav:settings", "tab:set.audio")) << why(a);
    ASSERT_TRUE(a.x.click(*a.app, a.main, "tab:set.audio")) << why(a);
    std::this_thread::sleep_for(3s);
    ping.step("opening the meeting window");
  };
  ASSERT_NO_FATAL_FAILURE(join_a(seen, [&] {
    std::this_thread::sleep_for(2s);
    ping.step("joining");
  }));
  ping.step("in the meeting");
  const std::string told = "meet.toast:Ton nicht verfügbar – das Meeting läuft ohne Mikrofon und Lautsprecher (";
  EXPECT_TRUE(wait_for([&] {
    for (auto& [name, r] : a.app->items())
      if (name.starts_with(told)) return true;
    return false;
  }, 15s)) << "the meeting did not say that it has no sound" << why(a);
  // The meeting's settings panel, then the main window's sound settings.
  ping.step("the meeting's settings panel");
  ASSERT_TRUE(a.x.click_until(*a.app, a.meeting, "meet.tb.11", "meet.radio:quality:Automatisch")) << why(a);
  std::this_thread::sleep_for(2s);
  std::this_thread::sleep_for(3s);
  checked.done = true;
}

// The meeting window's frame-time figure: "meet.frametime:{longest ms}:{frames}", counted
// from the last join or leave.
std::optional<std::pair<int, int>> frame_time(Ondara& app) {
  for (auto& [name, r] : app.items())
    if (name.starts_with("meet.frametime:")) {
      auto rest = name.substr(15), colon = rest.substr(rest.find(':') + 1);
      return std::pair{std::stoi(rest), std::stoi(colon)};
    }
  return std::nullopt;
}

// Leaving a meeting while the relay has stopped answering (stopped with SIGSTOP: its
// sockets stay open and nothing answers): the meeting window keeps its pace, from the
// frame of the leave on no frame takes 100 ms.
TEST_F(MeetEndToEnd, LeavingAgainstARelayThatStoppedAnsweringNeverStallsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(join_a());
  Ramps seen;
  ASSERT_TRUE(wait_for([&] { return (seen = ramps(a.x.grab(a.meeting))).falling >= 30; }, 10s)) << describe(seen);
  auto before = frame_time(*a.app);
  ASSERT_TRUE(before) << "the meeting window reports no frame time" << why(a);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{relay.pid()};
  ASSERT_EQ(kill(relay.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(a.x.click(*a.app, a.meeting, "meet.tb.15")) << why(a);
  // The toolbar goes with the meeting; then some 3 s of frames against the silent relay.
  ASSERT_TRUE(wait_for([&] { return !a.app->item("meet.tb.people").has_value(); }, 5s)) << why(a);
  std::optional<std::pair<int, int>> after;
  ASSERT_TRUE(wait_for([&] { return (after = frame_time(*a.app)) && after->second >= 40; }, 10s))
      << "the window did not go on drawing after the leave" << why(a);
  std::this_thread::sleep_for(1s);
  // The item file is rewritten as the window draws: a read may fall between two writes.
  ASSERT_TRUE(wait_for([&] { return (after = frame_time(*a.app)).has_value(); }, 3s)) << why(a);
  EXPECT_LT(after->first, 100) << after->second << " frames since the leave, in the meeting " << before->first
                                << " ms";
  std::printf("longest frame from the leave on: %d ms over %d frames (in the meeting: %d ms)\n", after->first,
              after->second, before->first);
  kill(relay.pid(), SIGCONT);
}

TEST_F(MeetEndToEnd, BsScreenShareShowsAtAWithTheCompactWindowAbove) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  Carla carla;
  ASSERT_EQ(carla.join(base, id, pass), "");
  // A known picture on B's display, beside B's windows.
  Board board(second->name(), 1240, 640, 640, 400);
  ASSERT_TRUE(board.d && board.w);
  XSelectInput(b.dpy, DefaultRootWindow(b.dpy), SubstructureNotifyMask);
  XSync(b.dpy, False);
  // One monitor and no window to choose: the Screen button shares at once.
  ASSERT_TRUE(b.x.click(*b.app, b.meeting, "meet.tb.3")) << why(b);
  Window compact = 0;
  ASSERT_TRUE(wait_for([&] { return (compact = b.x.window_named(*b.app, "Meeting")) != 0; }, 10s))
      << "B's compact window did not appear" << why(b);
  EXPECT_TRUE(stacked_above(b.dpy, compact, b.meeting));
  EXPECT_TRUE(wait_for([&] { return iconify_asked(b.dpy, b.meeting); }, 5s)) << "B's meeting window was not minimised";
  // The board shows at A in its shape (640 x 400), at least a quarter of its size.
  BoardSeen seen;
  EXPECT_TRUE(wait_for([&] {
    seen = board_in(a.x.grab(a.meeting));
    const double w = seen.x1 - seen.x0 + 1, h = seen.y1 - seen.y0 + 1;
    return seen.found() && w >= 160 && std::abs(w / h - 1.6) < 0.1;
  }, 15s)) << "A's shared view does not show B's screen: board seen at " << seen.x0 << "," << seen.y0 << " - "
           << seen.x1 << "," << seen.y1 << why(a);
  ASSERT_FALSE(HasFailure());

  // The compact window is kept out of B's own capture: where it stands on B's screen, A's
  // view of the share shows what lies beneath it (checked pixel for pixel by the capture
  // exclusion tests); here the share goes on around it. The board's place on both sides
  // gives the view's scale.
  XWindowAttributes ca;
  ASSERT_TRUE(XGetWindowAttributes(b.dpy, compact, &ca));
  int cx = 0, cy = 0;
  Window child;
  XTranslateCoordinates(b.dpy, compact, DefaultRootWindow(b.dpy), 0, 0, &cx, &cy, &child);
  // The mark reaches the capture a moment after the window shows: some frames may still hold it.
  int dark = 0, all = 0;
  EXPECT_TRUE(wait_for([&] {
    const meetx11::Picture view = a.x.grab(a.meeting);
    const BoardSeen at = board_in(view);
    if (!at.found()) return false;
    const double sx = double(at.x1 - at.x0 + 1) / board.width, sy = double(at.y1 - at.y0 + 1) / board.height;
    const double ox = at.x0 - board.x * sx, oy = at.y0 - board.y * sy;
    dark = all = 0;
    for (int y = int(oy + cy * sy) + 4; y < int(oy + (cy + ca.height) * sy) - 4; ++y)
      for (int x = int(ox + cx * sx) + 4; x < int(ox + (cx + ca.width) * sx) - 4; ++x) {
        if (x < 0 || y < 0 || x >= view.width || y >= view.height) continue;
        const uint32_t v = view.at(x, y);
        ++all;
        dark += ((v >> 16) & 0xFF) <= 12 && ((v >> 8) & 0xFF) <= 12 && (v & 0xFF) <= 12;
      }
    return all > 2000;
  }, 10s)) << dark << " of " << all << " pixels black where B's compact window stands" << why(b);

  // A asks for control; B allows it on the request card of its compact window.
  // The button comes once A's window counts the shown share as one it may ask to control.
  wait_for([&] { return a.app->item("meet.tb.6").has_value(); }, 10s);
  if (!a.app->item("meet.tb.6")) {
    ASSERT_TRUE(a.x.click_until(*a.app, a.meeting, "meet.tb.dots", "meet.menu.tb.6")) << why(a);
  }
  ASSERT_TRUE(a.x.click(*a.app, a.meeting, a.app->item("meet.tb.6") ? "meet.tb.6" : "meet.menu.tb.6")) << why(a);
  ASSERT_TRUE(b.x.click(*b.app, compact, "meet.compact.allow0")) << why(b);
  // A clicks into its view where the board shows: the click lands on the board on B's
  // screen, which then takes the keyboard; keys A types over the view reach it.
  ASSERT_TRUE(wait_for([&] { return a.app->item("meet.control.stop").has_value(); }, 15s))
      << "A does not show its control" << why(a);
  std::string typed;
  for (int attempt = 0; attempt < 2 && typed.empty(); ++attempt) {
    std::this_thread::sleep_for(1500ms);
    seen = board_in(a.x.grab(a.meeting));
    ASSERT_TRUE(seen.found());
    XSetInputFocus(a.dpy, a.meeting, RevertToPointerRoot, CurrentTime);
    a.x.click_at(a.meeting, seen.cx(), seen.cy());
    board.focus();
    a.x.type("xyz");
    typed = board.typed(3);
  }
  EXPECT_EQ(typed, "xyz") << why(a) << why(b);
  // The window's items reach their file from a writer thread, a moment after the frame.
  ASSERT_TRUE(wait_for([&] { return a.app->item("meet.control.stop").has_value(); }, 5s))
      << "A does not show its control" << why(a);
  ASSERT_TRUE(wait_for([&] { return b.app->item("meet.tb.4").has_value(); }, 5s)) << "B does not show the grant" << why(b);

  // B ends it from the host bar's end button; both sides show the end.
  Window bar = 0;
  ASSERT_TRUE(wait_for([&] { return (bar = window_of_class(b.dpy, "BrenvikRemoteHostBar")) != 0; }, 10s))
      << "no host bar on B's display" << why(b);
  const meetx11::Picture bar_picture = b.x.grab(bar);
  int ex0 = 1 << 20, ey0 = 1 << 20, ex1 = -1, ey1 = -1;
  for (int y = 0; y < bar_picture.height; ++y)
    for (int x = 0; x < bar_picture.width; ++x)
      if (bar_picture.at(x, y) == 0xC0392B) ex0 = std::min(ex0, x), ey0 = std::min(ey0, y), ex1 = std::max(ex1, x), ey1 = std::max(ey1, y);
  ASSERT_GE(ex1, 0) << "no end button on the host bar";
  // As the person at B's PC: through the display's own mouse, not XTest (the bar lets
  // injected clicks through to the window beneath).
  int bx = 0, by = 0;
  XTranslateCoordinates(b.dpy, bar, DefaultRootWindow(b.dpy), (ex0 + ex1) / 2, (ey0 + ey1) / 2, &bx, &by, &child);
  ASSERT_TRUE(local_click(b.dpy, bx, by)) << "the test display has no mouse of its own";
  EXPECT_TRUE(wait_for([&] { return !a.app->item("meet.control.stop"); }, 10s)) << "A still controls" << why(a);
  EXPECT_TRUE(wait_for([&] { return !b.app->item("meet.tb.4"); }, 10s)) << "B still shows the grant" << why(b);

  // B leaves while sharing, from its compact window as a person would (the meeting window is
  // minimised while B shares; on this display without a window manager it stays where it was,
  // and the sharing chip at the screen's top centre keeps itself above its toolbar): Carla
  // hears B's screen go off before B leaves.
  uint64_t bert = 0;
  // B: the one in Carla's welcome that is neither Carla nor the host (A).
  ASSERT_GE(carla.wait([&](meetsig::MeetEvent& e) {
    if (auto* w = std::get_if<meetsig::ev::Willkommen>(&e))
      for (const auto& p : w->leute)
        if (p.id != w->ich && p.id != w->gastgeber) bert = p.id;
    return bert != 0;
  }), 0);
  const size_t before = carla.heard.size();
  ASSERT_TRUE(b.x.click(*b.app, compact, "meet.compact.leave")) << why(b);
  const int off = carla.wait([&](meetsig::MeetEvent& e) {
    auto* o = std::get_if<meetsig::ev::SchirmAus>(&e);
    return o && o->peer == bert;
  }, before);
  const int left = carla.wait([&](meetsig::MeetEvent& e) {
    auto* w = std::get_if<meetsig::ev::Weg>(&e);
    return w && w->peer == bert;
  }, before);
  EXPECT_GE(off, 0) << "no screen-off of B" << carla.since(before) << why(b);
  EXPECT_GT(left, off) << "B's screen-off did not come before its leave";
}

// B's display 4:3, so that B's shared screen is.
class MeetFiveEndToEnd : public MeetEndToEnd {
 protected:
  MeetFiveEndToEnd() { second_screen = "1024x768x24"; }
};

int brightness(uint32_t v) { return int(v >> 16 & 0xFF) + int(v >> 8 & 0xFF) + int(v & 0xFF); }
bool amber(uint32_t v) {
  const int r = int(v >> 16) & 0xFF, g = int(v >> 8) & 0xFF, bl = int(v) & 0xFF;
  return r > 170 && g > 120 && r > bl + 60;
}

// Five at the table in A's window, measured on A's pixels: A, B (a real window on a 4:3
// display) and three who join by signalling only, one of them with a raised hand.
TEST_F(MeetFiveEndToEnd, FiveEqualTilesTheRaisedHandsBorderAndAFourByThreeShareLetterboxed) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  Carla carla, dora, emil;
  ASSERT_EQ(carla.join(base, id, pass, "Carla"), "");
  ASSERT_EQ(dora.join(base, id, pass, "Dora"), "");
  ASSERT_EQ(emil.join(base, id, pass, "Emil"), "");
  uint64_t dora_id = 0, carla_id = 0;
  ASSERT_TRUE(wait_for([&] {
    dora_id = meetsig::snapshot_state(dora.link->state).ich;
    carla_id = meetsig::snapshot_state(carla.link->state).ich;
    return dora_id && carla_id;
  }, 15s));
  dora.link->commands.send(meetsig::cmd::Hand{true});

  // The tiles A's window reports, once there are five.
  auto tiles = [&] {
    std::vector<std::pair<uint64_t, testsupport::ItemRect>> out;
    for (const auto& [name, r] : a.app->items())
      if (name.starts_with("meet.tile.")) out.emplace_back(std::stoull(name.substr(10)), r);
    return out;
  };
  std::vector<std::pair<uint64_t, testsupport::ItemRect>> five;
  ASSERT_TRUE(wait_for([&] { return (five = tiles()).size() == 5; }, 20s)) << five.size() << " tiles" << why(a);
  // Settled: the hand arrived and the layout stays over two rewrites of the list.
  std::this_thread::sleep_for(1500ms);
  five = tiles();
  ASSERT_EQ(five.size(), 5u) << why(a);
  const auto centre = a.app->item("meet.centre");
  ASSERT_TRUE(centre) << why(a);

  // Equal 16:9 tiles in rows, 10 points apart, each row centred in the centre area.
  std::sort(five.begin(), five.end(), [](const auto& l, const auto& r) {
    return std::pair{l.second.y0, l.second.x0} < std::pair{r.second.y0, r.second.x0};
  });
  const auto& first = five[0].second;
  const int tw = first.x1 - first.x0, th = first.y1 - first.y0;
  EXPECT_NEAR(float(tw) * 9 / 16, float(th), 1.5);
  std::vector<std::vector<testsupport::ItemRect>> rows;
  for (const auto& [n, r] : five) {
    EXPECT_NEAR(r.x1 - r.x0, tw, 1) << n;
    EXPECT_NEAR(r.y1 - r.y0, th, 1) << n;
    if (rows.empty() || std::abs(r.y0 - rows.back().front().y0) > 1) rows.emplace_back();
    rows.back().push_back(r);
  }
  ASSERT_GE(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = 1; k < rows[i].size(); ++k) EXPECT_NEAR(rows[i][k].x0 - rows[i][k - 1].x1, 10, 1) << "row " << i;
    if (i) EXPECT_NEAR(rows[i].front().y0 - rows[i - 1].front().y1, 10, 1) << "row " << i;
    EXPECT_NEAR((rows[i].front().x0 + rows[i].back().x1) / 2.0, (centre->x0 + centre->x1) / 2.0, 1.5) << "row " << i;
  }
  // The picture agrees: the page shows in the gap between the first two, the card's fill just
  // inside the left edge of a tile without camera.
  meetx11::Picture shot = a.x.grab(a.meeting);
  ASSERT_GE(rows[0].size(), 2u);
  const int page = brightness(shot.at(rows[0][0].x1 + 5, rows[0][0].cy()));
  EXPECT_NEAR(page, brightness(shot.at(rows[0][1].x0 - 5, rows[0][1].cy())), 12) << "the gap";
  for (const auto& [n, r] : five)
    if (n == carla_id || n == dora_id) EXPECT_GT(std::abs(brightness(shot.at(r.x0 + 3, r.cy())) - page), 12) << n;
  // The raised hand's amber border, and none on a tile without a hand.
  auto left_border = [&](uint64_t who) {
    for (const auto& [n, r] : five)
      if (n == who)
        for (int x = r.x0 - 1; x < r.x0 + 3; ++x)
          if (amber(shot.at(x, r.cy()))) return true;
    return false;
  };
  EXPECT_TRUE(wait_for([&] {
    shot = a.x.grab(a.meeting);
    return left_border(dora_id);
  }, 10s)) << "no amber border on Dora's raised hand" << why(a);
  EXPECT_FALSE(left_border(carla_id));
  if (HasFailure()) dump(shot, a.app->dir() / "five.ppm");

  // B shares its 4:3 screen, which a known picture fills: A shows it whole at 4:3, with the
  // share's own background beside it, not stretched.
  ASSERT_TRUE(b.x.click(*b.app, b.meeting, "meet.tb.3")) << why(b);
  ASSERT_TRUE(wait_for([&] { return b.x.window_named(*b.app, "Meeting") != 0; }, 10s)) << why(b);
  Board board(second->name(), 0, 0, 1024, 768);
  ASSERT_TRUE(board.d && board.w);
  BoardSeen seen;
  std::optional<testsupport::ItemRect> screen;
  EXPECT_TRUE(wait_for([&] {
    shot = a.x.grab(a.meeting);
    seen = board_in(shot);
    screen.reset();
    for (const auto& [name, r] : a.app->items())
      if (name.starts_with("meet.screen.")) screen = r;
    const double w = seen.x1 - seen.x0 + 1, h = seen.y1 - seen.y0 + 1;
    return screen && seen.found() && w >= 200 && std::abs(w / h - 4.0 / 3.0) < 0.04;
  }, 20s)) << "B's screen at A: " << seen.x0 << "," << seen.y0 << " - " << seen.x1 << "," << seen.y1 << why(a);
  ASSERT_TRUE(screen) << why(a);
  // The picture lies inside its tile, and the bands that letterbox it (inside the tile, or
  // beside it where the tile itself takes the 4:3) show the page, not the picture.
  EXPECT_GE(seen.x0, screen->x0 - 1);
  EXPECT_LE(seen.x1, screen->x1 + 1);
  EXPECT_GE(seen.y0, screen->y0 - 1);
  EXPECT_LE(seen.y1, screen->y1 + 1);
  int bands = 0;
  auto band = [&](int x, int y) {
    ++bands;
    EXPECT_FALSE(board_colour(shot.at(x, y))) << "the picture is stretched to " << x << "," << y;
  };
  if (seen.y0 - centre->y0 > 12) band(seen.cx(), seen.y0 - 6);
  if (centre->y1 - seen.y1 > 12) band(seen.cx() - seen.cx() / 4, seen.y1 + 6);
  if (seen.x0 - centre->x0 > 12) band(seen.x0 - 6, seen.cy());
  EXPECT_GT(bands, 0) << "the 4:3 picture fills the whole centre area";
  if (HasFailure()) dump(shot, a.app->dir() / "share.ppm");
}

}  // namespace
