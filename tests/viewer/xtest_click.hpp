// A left click through XTest at a point of a window: move there, press, release.
// Include after gtest and the project's headers (the X11 macros clash with them).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace testsupport {

inline void xtest_click(Display* dpy, Window w, int x, int y) {
  using namespace std::chrono_literals;
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(200ms);  // a frame sees the pointer there before the press
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(120ms);  // and one sees the button held
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

}  // namespace testsupport
