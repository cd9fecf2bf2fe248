// Drives real `ondara` windows on an X display from outside: finds a process's
// top-level windows by pid and title, clicks the UI items the process reports
// (VN_UI_ITEMS) with XTest, types text and reads window pictures back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gui_ondara.hpp"
#include "tests/support/x11_windows.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace meetx11 {

using namespace std::chrono_literals;
using testsupport::wait_for;

// A window's picture as 0xRRGGBB values, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

class Driver {
 public:
  explicit Driver(Display* dpy) : dpy_(dpy) { testsupport::tolerate_x_errors(); }
  Display* display() const { return dpy_; }

  // Top-level viewable windows of a process with their titles.
  std::vector<std::pair<Window, std::string>> windows_of(pid_t pid) const {
    std::vector<std::pair<Window, std::string>> out;
    Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
    Atom name_atom = XInternAtom(dpy_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Window root = DefaultRootWindow(dpy_), parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool mine = XGetWindowProperty(dpy_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                     &after, &data) == Success &&
                  data && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      if (!mine) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy_, kids[i], &a) || a.map_state != IsViewable) continue;
      std::string title;
      data = nullptr;
      if (XGetWindowProperty(dpy_, kids[i], name_atom, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
              Success &&
          data)
        title.assign(reinterpret_cast<char*>(data), count);
      if (data) XFree(data);
      out.emplace_back(kids[i], title);
    }
    if (kids) XFree(kids);
    return out;
  }

  // The largest window whose title does not name a meeting (the tray has a small one).
  Window main_window(const testsupport::GuiOndara& o) const {
    Window w = 0;
    wait_for([&] {
      int best = 0;
      for (auto& [win, title] : windows_of(o.pid())) {
        XWindowAttributes a;
        if (title.find("Meet") != std::string::npos || !XGetWindowAttributes(dpy_, win, &a)) continue;
        if (a.width * a.height > best) {
          best = a.width * a.height;
          w = win;
        }
      }
      return w != 0;
    }, 20s);
    return w;
  }
  // The window whose title holds `part` (the meeting window: "Meet").
  Window window_titled(const testsupport::GuiOndara& o, const std::string& part = "Meet",
                       std::chrono::milliseconds limit = 20s) const {
    Window w = 0;
    wait_for([&] {
      for (auto& [win, title] : windows_of(o.pid()))
        if (title.find(part) != std::string::npos) w = win;
      return w != 0;
    }, limit);
    return w;
  }
  // A window titled exactly `title`.
  Window window_named(const testsupport::GuiOndara& o, const std::string& title) const {
    for (auto& [win, t] : windows_of(o.pid()))
      if (t == title) return win;
    return 0;
  }

  // Where the item is once it is reported at the same place over two rewrites of the list.
  std::optional<testsupport::ItemRect> settled(const testsupport::GuiOndara& o, const std::string& item) {
    std::optional<testsupport::ItemRect> r;
    if (!wait_for([&] { return (r = o.item(item)).has_value(); }, 20s)) return std::nullopt;
    // A read may catch the list while it is rewritten: a missing item is looked for again.
    // Only a read of a newer list counts: a window that draws slowly would otherwise show the
    // same first frame (of a dialog not yet placed) to both reads.
    auto seen = o.items_version();
    for (int i = 0, same = 0; i < 140 && same < 1; ++i) {
      std::this_thread::sleep_for(100ms);
      auto now = o.items_version();
      if (now == seen && i + 1 < 140) continue;  // the same list again; the last turn reads anyway
      seen = now;
      auto again = o.item(item);
      if (!again) continue;
      same = *again == *r;
      r = again;
    }
    return r;
  }
  // Clicks the item in `w` once it has settled; an item below the window's bottom (the
  // pre-join card is taller than the window) is wheeled into view first. `released` runs
  // the moment the button has gone up (a measurement starts there).
  bool click(const testsupport::GuiOndara& o, Window w, const std::string& item, int button = 1,
             const std::function<void()>& released = {}) {
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    XWindowAttributes at;
    XGetWindowAttributes(dpy_, w, &at);
    std::optional<testsupport::ItemRect> r;
    for (int i = 0; i < 20; ++i) {
      if (!(r = settled(o, item))) return false;
      if (r->y1 <= at.height - 2) break;
      move_to(w, at.width / 2, at.height / 2);
      for (int k = 0; k < 3; ++k) {
        XTestFakeButtonEvent(dpy_, 5, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 5, False, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(100ms);
      }
    }
    click_at(w, r->cx(), r->cy(), button, released);
    return true;
  }
  // Clicks `item` until `shows` is reported (a window's first frames may miss a click).
  bool click_until(const testsupport::GuiOndara& o, Window w, const std::string& item, const std::string& shows) {
    for (int i = 0; i < 5; ++i) {
      if (!click(o, w, item)) return false;
      if (wait_for([&] { return o.item(shows).has_value(); }, 3s)) return true;
    }
    return false;
  }
  void move_to(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XSync(dpy_, False);
  }
  void click_at(Window w, int x, int y, int button = 1, const std::function<void()>& released = {}) {
    move_to(w, x, y);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(dpy_, unsigned(button), True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(dpy_, unsigned(button), False, CurrentTime);
    XSync(dpy_, False);
    if (released) released();
    std::this_thread::sleep_for(150ms);
  }
  void key(KeySym ks, bool shift = false) {
    KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    KeyCode kc = XKeysymToKeycode(dpy_, ks);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(40ms);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(40ms);
  }
  // Lower-case letters, digits, space and '-'.
  void type(const std::string& text) {
    for (char c : text) {
      KeySym ks = c == '-' ? XK_minus : c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
      key(ks);
    }
  }

  // The window's current picture; empty when it cannot be read.
  Picture grab(Window w) const {
    Picture p;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return p;
    XImage* img = XGetImage(dpy_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return p;
    p.width = a.width;
    p.height = a.height;
    p.px.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) p.px[size_t(y) * size_t(a.width) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

 private:
  Display* dpy_;
};

}  // namespace meetx11
