// X11 helpers of the window tests: a left click through XTest, and the top-level
// window of a process. Include after gtest and the project's headers (the X11
// macros clash with them).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

namespace testsupport {

// Move there, press, release.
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

// The first top-level window whose _NET_WM_PID is `pid` (mapped, with `viewable_only`); 0 when none.
inline Window window_of_pid(Display* dpy, pid_t pid, bool viewable_only) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes a;
      if (!viewable_only || (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable)) found = kids[i];
    }
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace testsupport
