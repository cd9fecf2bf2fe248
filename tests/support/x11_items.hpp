// Driving a real ondara window under Xvfb: its top-level window by PID, the item
// rectangles it writes to VN_UI_ITEMS, and XTest clicks and typing.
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

namespace testsupport {

struct ItemRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
  bool operator==(const ItemRect&) const = default;
};

inline std::map<std::string, ItemRect> read_items(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::map<std::string, ItemRect> m;
  for (std::string line; std::getline(f, line);) {
    std::istringstream l(line);
    std::string name;
    ItemRect r;
    if (std::getline(l, name, '\t') && (l >> r.x0 >> r.y0 >> r.x1 >> r.y1)) m.emplace(name, r);
  }
  return m;
}

// The mapped top-level window whose _NET_WM_PID is `pid`, 0 while there is none.
inline Window window_of_pid(Display* dpy, pid_t pid) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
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
      if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable) found = kids[i];
    }
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return found;
}

inline void click_window_at(Display* dpy, Window w, int x, int y) {
  using namespace std::chrono_literals;
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(150ms);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(80ms);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(150ms);
}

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
