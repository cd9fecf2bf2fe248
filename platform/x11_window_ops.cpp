#include "platform/x11_window_ops.hpp"

#include <X11/Xlib.h>

namespace platform {

void raise_without_focus(unsigned long xwindow) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XRaiseWindow(d, Window(xwindow));
  XFlush(d);
  XCloseDisplay(d);
}

void ring_bell() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XBell(d, 0);
  XFlush(d);
  XCloseDisplay(d);
}

}  // namespace platform
