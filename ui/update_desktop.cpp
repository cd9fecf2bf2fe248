// Xlib apart: its Status type would clash with the update code's.
#include <X11/Xlib.h>

#include <string>

#include "ui/update_desktop.hpp"

namespace app_update {

// The window may open here when the process reaches its X display (the "Default" desktop).
std::string desktop_name() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  XCloseDisplay(d);
  return "Default";
}

}  // namespace app_update
