#include "platform/x11_link.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform::x11link {
namespace {

std::atomic<unsigned long> g_errors{0};

// A protocol error (a keycode that vanished, a window another client closed) must
// not take the process down as the default handler would.
int tolerant_handler(Display*, XErrorEvent*) {
  g_errors.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(tolerant_handler);
  });
}

}  // namespace

Result<Display*> open(const std::string& name) {
  install_once();
  const char* n = name.empty() ? nullptr : name.c_str();
  if (!n && !std::getenv("DISPLAY")) return base::fail("no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(n);
  if (!d) return base::fail("cannot open X display " + std::string(n ? n : std::getenv("DISPLAY")));
  return d;
}

void close(Display* d) {
  if (d) XCloseDisplay(d);
}

unsigned long error_count() { return g_errors.load(std::memory_order_relaxed); }

}  // namespace platform::x11link
