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
#include "tests/relay/relay_process.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::make_temp_dir;
using testing_relay::RelayProcess;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;

// Top-level windows of a process with their titles.
std::vector<std::pair<Window, std::string>> windows_of(Display* dpy, pid_t pid) {
  std::vector<std::pair<Window, std::string>> out;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom name_atom = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool mine = XGetWindowProperty(dpy, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    if (!mine) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    std::string title;
    data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], name_atom, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data)
      title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    out.emplace_back(kids[i], title);
  }
  if (kids) XFree(kids);
  return out;
}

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

  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::unique_ptr<Ondara> start(const std::string& name, bool signed_in) {
    fs::path home = dir / name;
    fs::create_directories(home / ".config/vantora");
    if (signed_in)
      (void)base::write_file_atomic(home / ".config/vantora/account.json",
                                    R"({"user":"alice","token":"tok-alice","synced":0})");
    return std::make_unique<Ondara>(home, relay.ws_url(), std::vector<std::string>{},
                                    std::vector<std::string>{"VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(),
                                                             "VN_TESTHOST=1", "VN_AUTOCONFIRM=1", "VN_NAME=" + name});
  }

  Window main_window(Ondara& o) {
    Window w = 0;
    wait_for([&] {
      // The largest one: the tray has a small window of its own.
      int best = 0;
      for (auto& [win, title] : windows_of(dpy, o.pid())) {
        XWindowAttributes a;
        if (title.find("Meet") != std::string::npos || !XGetWindowAttributes(dpy, win, &a)) continue;
        if (a.width * a.height > best) {
          best = a.width * a.height;
          w = win;
        }
      }
      return w != 0;
    }, 20s);
    return w;
  }
  Window meeting_window(Ondara& o) {
    Window w = 0;
    wait_for([&] {
      for (auto& [win, title] : windows_of(dpy, o.pid()))
        if (title.find("Meet") != std::string::npos) w = win;
      return w != 0;
    }, 20s);
    return w;
  }
  // Clicks the item in `w` once it is reported.
  // Clicks the item in `w` once it is reported at the same place over two rewrites of the list.
  bool click(Ondara& o, Window w, const std::string& item) {
    std::optional<testsupport::ItemRect> r;
    if (!wait_for([&] { return (r = o.item(item)).has_value(); }, 20s)) return false;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = o.item(item);
      if (!again) return false;
      if (*again == *r) break;
      r = again;
    }
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    // Below the window's bottom (the pre-join card is taller than the window): wheel down first.
    XWindowAttributes at;
    XGetWindowAttributes(dpy, w, &at);
    for (int i = 0; i < 20 && r->y1 > at.height - 2; ++i) {
      int mx = 0, my = 0;
      Window child0;
      XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), at.width / 2, at.height / 2, &mx, &my, &child0);
      XTestFakeMotionEvent(dpy, -1, mx, my, CurrentTime);
      XTestFakeButtonEvent(dpy, 5, True, CurrentTime);
      XTestFakeButtonEvent(dpy, 5, False, CurrentTime);
      XSync(dpy, False);
      std::this_thread::sleep_for(400ms);
      if (auto again = o.item(item)) r = again;
    }
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), r->cx(), r->cy(), &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(150ms);
    return true;
  }
  // Clicks `item` until `shows` is reported (a window's first frames may miss a click).
  bool click_until(Ondara& o, Window w, const std::string& item, const std::string& shows) {
    for (int i = 0; i < 5; ++i) {
      if (!click(o, w, item)) return false;
      if (wait_for([&] { return o.item(shows).has_value(); }, 3s)) return true;
    }
    return false;
  }
  void type(const std::string& text) {
    for (char c : text) {
      KeySym ks = c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str());
      KeyCode kc = XKeysymToKeycode(dpy, ks);
      XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
      XSync(dpy, False);
      std::this_thread::sleep_for(40ms);
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      XSync(dpy, False);
      std::this_thread::sleep_for(40ms);
    }
  }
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

}  // namespace
