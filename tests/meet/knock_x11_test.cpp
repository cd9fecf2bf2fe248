// A knock in the waiting room wakes a GUI loop that waits for events and leaves an
// attention request that only the main thread turns into the window call (real GLFW
// window, Xvfb).
#include <gtest/gtest.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "meet/media/sounds.hpp"

namespace {

using namespace std::chrono_literals;

// Stands in for an EWMH window manager on the bare Xvfb display: announces the
// state atoms (GLFW asks only a manager that supports them) and takes the
// requests sent to the root window.
struct FakeWm {
  Display* d = XOpenDisplay(nullptr);
  Window root = d ? DefaultRootWindow(d) : 0, check = 0;
  Atom state = 0, attention = 0, supported = 0, supporting = 0;
  FakeWm() {
    if (!d) return;
    state = XInternAtom(d, "_NET_WM_STATE", False);
    attention = XInternAtom(d, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    supported = XInternAtom(d, "_NET_SUPPORTED", False);
    supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(d, check, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    Atom list[] = {state, attention};
    XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
  }
  ~FakeWm() {
    if (!d) return;
    XDeleteProperty(d, root, supporting);
    XDeleteProperty(d, root, supported);
    XDestroyWindow(d, check);
    XCloseDisplay(d);
  }
};

TEST(MeetKnockX11, KnockAsksForAttentionAndWakesTheLoop) {
  FakeWm fake;
  ASSERT_NE(fake.d, nullptr) << "no X display";
  Display* wm = fake.d;
  Atom state = fake.state, attention = fake.attention;
  ASSERT_TRUE(glfwInit()) << "GLFW needs the X display of the test run";
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* win = glfwCreateWindow(320, 200, "Meeting", nullptr, nullptr);
  ASSERT_NE(win, nullptr);
  auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) glfwPollEvents();

  meetklang::reset();
  meetklang::set_wake([] { glfwPostEmptyEvent(); });
  std::thread knock([] {
    std::this_thread::sleep_for(300ms);
    meetklang::on_lobby_add(42);
  });
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  for (int i = 0; i < 5; ++i) {
    glfwWaitEventsTimeout(10.0);
    waited = std::chrono::steady_clock::now() - started;
    if (waited >= 250ms) break;  // earlier returns are the window's own events
  }
  knock.join();
  EXPECT_LT(waited, 5s) << "the knock wakes the waiting loop";

  auto attention_asked = [&](std::chrono::milliseconds within) {
    bool asked = false;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
      while (XPending(wm)) {
        XEvent e;
        XNextEvent(wm, &e);
        if (e.type == ClientMessage && e.xclient.message_type == state &&
            e.xclient.window == glfwGetX11Window(win) && static_cast<Atom>(e.xclient.data.l[1]) == attention &&
            e.xclient.data.l[0] == 1 /* add */)
          asked = true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return asked;
  };
  EXPECT_FALSE(attention_asked(300ms)) << "the signalling thread makes no window call";
  ASSERT_TRUE(meetklang::take_attention_request());
  EXPECT_FALSE(meetklang::take_attention_request()) << "one knock, one request";
  // What the meeting frame's attention command does on the main thread.
  glfwRequestWindowAttention(win);
  glfwPollEvents();  // the frame loop flushes the request to the server
  EXPECT_TRUE(attention_asked(3000ms)) << "_NET_WM_STATE add _NET_WM_STATE_DEMANDS_ATTENTION for the meeting window";
  EXPECT_EQ(meetklang::knocked(), std::vector<uint64_t>{42});

  meetklang::set_wake(nullptr);
  meetklang::reset();
  glfwDestroyWindow(win);
  glfwTerminate();
}

}  // namespace
