/*
 * Each call opens a connection of its own, sends one request, flushes it out of Xlib's buffer and
 * closes; if opening fails, nothing happens.
 */
#include "platform/x11_window_ops.hpp"

#include "platform/x11_link.hpp"

#include <X11/Xlib.h>

namespace platform {

void raise_without_focus(unsigned long xwindow) {
  auto opened = x11link::open("");
  if (!opened) return;
  Display* d = *opened;
  XRaiseWindow(d, Window(xwindow));
  XFlush(d);
  x11link::close(d);
}

void ring_bell() {
  auto opened = x11link::open("");
  if (!opened) return;
  Display* d = *opened;
  XBell(d, 0);
  XFlush(d);
  x11link::close(d);
}

}  // namespace platform
