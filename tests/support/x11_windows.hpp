// X11 helpers of the window tests: a left click through XTest, the top-level
// window of a process, and the window manager's close. Include after gtest and the project's headers (the X11
// macros clash with them).
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// A plain mapped top-level window of one colour (0xRRGGBB), destroyed with the object.
struct PlainWindow {
  Display* d = nullptr;
  Window w = 0;
  PlainWindow(Display* display, int x, int y, unsigned width, unsigned height, unsigned long rgb) : d(display) {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel, &a);
    XMapWindow(d, w);
    XSync(d, False);
  }
  ~PlainWindow() {
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;
};

// A test that drives windows on the test display through XTest; keys go to the window
// under the pointer, whatever an earlier test focused. A fixture's own SetUp calls this
// one first, its TearDown calls this one last.
class XTestDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    int ev, er, maj, min;
    ASSERT_TRUE(XTestQueryExtension(dpy_, &ev, &er, &maj, &min)) << "the X server has no XTEST";
    XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  Display* dpy_ = nullptr;
};

// Move there, press, release.
// Other clients' windows come and go while a test walks the tree: an error about a window
// that is gone answers "none" to the call that met it. Xlib's own handler would end the
// test process instead; other errors are printed and the call fails as well.
inline int tolerate_gone_windows(Display* d, XErrorEvent* e) {
  if (e->error_code != BadWindow && e->error_code != BadDrawable) {
    char text[128] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    std::fprintf(stderr, "X error ignored by the test: %s (request %d)\n", text, int(e->request_code));
  }
  return 0;
}
inline void tolerate_x_errors() { XSetErrorHandler(tolerate_gone_windows); }

// What a window manager sends when the user closes the window.
inline void send_wm_delete(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XFlush(dpy);
}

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
  tolerate_x_errors();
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

// A text property of a window (UTF-8); empty when it has none.
inline std::string text_property(Display* dpy, Window w, const char* property) {
  Atom name = XInternAtom(dpy, property, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, name, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

// A window's _NET_WM_NAME, as the window list shows it; empty when it has none.
inline std::string window_name(Display* dpy, Window w) { return text_property(dpy, w, "_NET_WM_NAME"); }

// The first top-level window whose WM_CLASS class is `cls`; 0 when none.
inline Window window_of_class(Display* dpy, const std::string& cls) {
  tolerate_x_errors();
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(dpy, kids[i], &hint)) continue;
    if (hint.res_class && cls == hint.res_class) found = kids[i];
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (kids) XFree(kids);
  return found;
}

// Clicks the item `name` of the GUI `g` (item(name), items_version()) once its place stayed
// the same over two rewrites of the item list; false when it never appeared. Reads a fixed
// time apart are not enough: a window that draws slowly on a loaded machine may show the
// first frame of a dialog (measured, not yet placed) to both, and the click misses.
template <class Gui>
bool click_when_settled(Display* dpy, Window w, const Gui& g, const std::string& name) {
  using namespace std::chrono_literals;
  auto r = g.item(name);
  auto seen = g.items_version();
  int same = 0, step = 0;
  // A hang detector, not a speed limit: a window started on a fully loaded machine may
  // take many seconds to show its first page.
  for (auto end = std::chrono::steady_clock::now() + 45s; same < 2 && std::chrono::steady_clock::now() < end; ++step) {
    // The pointer moving over the item (over the window while the item is not there yet)
    // makes the window draw, and write its list, again.
    int x = 4, y = 4;
    if (r) x = r->cx(), y = r->cy();
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x + step % 2, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(100ms);
    if (auto now = g.items_version(); now != seen) {
      seen = now;
      auto again = g.item(name);
      same = again && again == r ? same + 1 : 0;
      r = again;
    }
  }
  if (!r) return false;
  xtest_click(dpy, w, r->cx(), r->cy());
  std::this_thread::sleep_for(300ms);
  return true;
}

// What the screen shows of the window, read from the root window (a GL window's own read-back
// can be empty), kept as build/test-shots/{name}.ppm for a person to look at.
inline void save_window_picture(Display* dpy, Window w, const std::string& name) {
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(dpy, w, &a)) return;
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), rx, ry, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return;
  std::error_code ec;
  std::filesystem::create_directories(ONDARA_BUILD_DIR "/test-shots", ec);
  std::ofstream out(std::string(ONDARA_BUILD_DIR "/test-shots/") + name + ".ppm", std::ios::binary);
  out << "P6\n" << a.width << " " << a.height << "\n255\n";
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      char rgb[3] = {char((px >> 16) & 0xff), char((px >> 8) & 0xff), char(px & 0xff)};
      out.write(rgb, 3);
    }
  XDestroyImage(img);
}

}  // namespace testsupport
