// Driving a real ondara window under Xvfb: the item rectangles it writes to
// VN_UI_ITEMS, XTest typing, and (x11_windows.hpp) its window and clicks.
// Include after gtest and the project's headers (the X11 macros clash with them).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/ui_items.hpp"
#include "tests/support/x11_windows.hpp"

namespace testsupport {

// Digits, letters and blanks.
inline void type_keys(Display* dpy, const std::string& text) {
  using namespace std::chrono_literals;
  for (char c : text) {
    char name[2] = {c, 0};
    KeyCode code = XKeysymToKeycode(dpy, c == ' ' ? XK_space : XStringToKeysym(name));
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(40ms);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(40ms);
  }
}

}  // namespace testsupport
