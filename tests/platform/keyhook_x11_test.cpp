// The keyboard hook's X11 layer: every key seen with where it came from, the grab
// only while capture is on, and what the hook does not take reaching the window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11_keyhook.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/viewer/second_display.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

struct Seen {
  uint16_t vk;
  bool down, injected;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  return testsupport::eventually(f, limit, 10ms);
}

class KeyHookX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", screen_.name().c_str(), 1);
    d_ = XOpenDisplay(screen_.name().c_str());
    ASSERT_NE(d_, nullptr) << "the test display " << screen_.name() << " does not answer";
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    XSync(d_, False);
    ASSERT_TRUE(eventually([&] {
      XWindowAttributes a;
      XGetWindowAttributes(d_, w_, &a);
      return a.map_state == IsViewable;
    }));
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  void tap(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XFlush(d_);
  }
  // The keysyms of the presses that reached the window.
  std::vector<KeySym> window_presses(std::chrono::milliseconds settle = 300ms) {
    std::this_thread::sleep_for(settle);
    std::vector<KeySym> out;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress) out.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return out;
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void run_hook(bool physical);

  testsupport::EnvGuard display_{"DISPLAY"};
  testsupport::SecondDisplay screen_{"640x480x24"};
  Display* d_ = nullptr;
  Window w_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(KeyHookX11, KeysAreSeenWithTheirSourceAndOnlyTheTakenOnesStayAwayFromTheWindow) {
  for (bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "XTest counted as typed" : "XTest counted as injected");
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    run_hook(physical);
  }
}

void KeyHookX11::run_hook(bool physical) {
  (void)window_presses(0ms);  // what an earlier round left
  std::atomic<bool> capture{false}, up{false};
  platform::KeyHookCalls calls;
  calls.capture = [&] { return capture.load(); };
  calls.key = [&](uint16_t vk, bool, bool down, bool injected) {
    std::lock_guard lk(mu_);
    seen_.push_back({vk, down, injected});
    return capture.load() && vk == 'B';  // under capture the hook takes B, never C
  };
  calls.round = [&](const auto&, const auto&) { up = true; };
  platform::X11KeyHook hook(uint64_t(w_), physical, calls);
  ASSERT_TRUE(eventually([&] { return up.load(); })) << "the hook did not start";

  // Capture off: the key is seen and goes to the window as usual.
  tap(XK_a);
  ASSERT_TRUE(eventually([&] { return seen().size() >= 2; })) << "the hook saw no key";
  auto s = seen();
  EXPECT_EQ(s[0].vk, 'A');
  EXPECT_TRUE(s[0].down);
  EXPECT_FALSE(s[1].down);
  EXPECT_EQ(s[0].injected, !physical) << "XTest keys are injected unless counted as typed";
  EXPECT_EQ(window_presses(), (std::vector<KeySym>{XK_a}));

  // Capture on: the grab keeps B from the window; C is passed on to it.
  capture = true;
  std::this_thread::sleep_for(200ms);
  tap(XK_b);
  tap(XK_c);
  ASSERT_TRUE(eventually([&] { return seen().size() >= 6; }));
  EXPECT_EQ(window_presses(), (std::vector<KeySym>{XK_c}));

  // Released again: keys are still seen (right Ctrl must be after a release of the grab).
  capture = false;
  std::this_thread::sleep_for(200ms);
  tap(XK_Control_R);
  ASSERT_TRUE(eventually([&] { return seen().size() >= 8; }));
  EXPECT_EQ(seen()[6].vk, 163);
  EXPECT_TRUE(seen()[6].down);
}

}  // namespace
