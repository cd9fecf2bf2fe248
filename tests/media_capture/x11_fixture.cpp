/*
 * Gives the X11 tests a connection to the server of DISPLAY, a private configuration folder, and
 * helpers that draw, make windows and define monitor regions. SetUp has to open the connection
 * before any helper that uses it. Windows and monitors are noted as they are made, and TearDown
 * works from those lists. The drawing helpers end with XSync, so a capture taken afterwards finds
 * the pixels on the server.
 */
#include "x11_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/x11_display.hpp"
#include "platform/x11_monitors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib macro; ours is base::Status

namespace capture::testing {

void X11Test::SetUp() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "DISPLAY is not set: run the tests through scripts/test-env.sh";
  dpy_ = XOpenDisplay(nullptr);
  ASSERT_NE(dpy_, nullptr) << "cannot open display " << display;
  // Process id and test name together keep test programs that run side by side out of each other's
  // folders.
  config_dir_ = std::filesystem::temp_directory_path() /
                ("od-capture-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(config_dir_);
  std::filesystem::create_directories(config_dir_);
  ::setenv("VN_CONFIG", config_dir_.c_str(), 1);
}

void X11Test::TearDown() {
  // googletest calls TearDown even when an assertion ended SetUp early, so there may be no
  // connection.
  if (!dpy_) return;
  for (auto w : windows_) XDestroyWindow(dpy_, Window(w));
  auto conn = platform::x11::Connection::open();
  if (conn)
    for (const auto& m : monitors_) (void)platform::x11::delete_monitor(**conn, m);
  XSync(dpy_, False);
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the cleanup.
  std::filesystem::remove_all(config_dir_, ec);
}

uint64_t X11Test::root() const { return DefaultRootWindow(dpy_); }

void X11Test::fill(int x, int y, int w, int h, uint32_t rgb) {
  GC gc = XCreateGC(dpy_, root(), 0, nullptr);
  XSetForeground(dpy_, gc, rgb);
  // By default X leaves out the areas covered by child windows when drawing on the root; this mode
  // paints over them as well.
  XSetSubwindowMode(dpy_, gc, IncludeInferiors);
  XFillRectangle(dpy_, root(), gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

// Each channel wraps at 256. (10, 20) gives red 30, green 100, blue 210, so 0x1e64d2. As 3 and 5
// are odd, colours repeat only after 256 columns or rows.
uint32_t X11Test::pattern_rgb(int dx, int dy) {
  return (uint32_t(dx * 3 & 0xff) << 16) | (uint32_t(dy * 5 & 0xff) << 8) | uint32_t((dx + dy) * 7 & 0xff);
}

void X11Test::put_pattern(int x, int y, int w, int h) {
  int scr = DefaultScreen(dpy_);
  // Has to come from malloc, because XDestroyImage below frees the pixel data together with the
  // image.
  char* data = static_cast<char*>(std::malloc(size_t(w) * h * 4));
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, scr), unsigned(DefaultDepth(dpy_, scr)), ZPixmap, 0, data,
                             unsigned(w), unsigned(h), 32, 0);
  ASSERT_NE(img, nullptr);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) XPutPixel(img, i, j, pattern_rgb(i, j));
  GC gc = XCreateGC(dpy_, root(), 0, nullptr);
  XSetSubwindowMode(dpy_, gc, IncludeInferiors);
  XPutImage(dpy_, root(), gc, img, 0, 0, x, y, unsigned(w), unsigned(h));
  XFreeGC(dpy_, gc);
  XDestroyImage(img);
  XSync(dpy_, False);
}

void X11Test::add_monitor(const std::string& name, int x, int y, unsigned w, unsigned h, bool primary) {
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  auto st = platform::x11::set_monitor(**conn, {name, x, y, w, h, primary});
  ASSERT_TRUE(st) << st.error().text();
  // Noted only after the server accepted it, so TearDown deletes just what was added. A failed
  // assertion above leaves this helper but does not stop the calling test.
  monitors_.push_back(name);
}

void X11Test::remove_monitor(const std::string& name) {
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(platform::x11::delete_monitor(**conn, name));
  // Forgets the name, so TearDown does not delete the monitor a second time.
  std::erase(monitors_, name);
}

uint64_t X11Test::make_window(int x, int y, unsigned w, unsigned h, uint32_t rgb, const std::string& title) {
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = False;
  Window win = XCreateWindow(dpy_, root(), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel,
                             &a);
  XStoreName(dpy_, win, title.c_str());
  long pid = ::getpid();
  XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  // Raising matters to the covered-window test, which needs its second window to lie on top of the
  // first.
  XMapRaised(dpy_, win);
  XSync(dpy_, False);
  windows_.push_back(win);
  return win;
}

// Gives an empty string when the log has not been written yet.
std::string X11Test::capture_log() const {
  std::ifstream in(config_dir_ / "capture.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t rgb_at(const CapturedFrame& f, uint32_t x, uint32_t y) {
  size_t i = (size_t(y) * f.width + x) * 4;
  // Only the end of the buffer is checked: an x beyond the width reads from the next row. The
  // marker has its top byte set, so it never equals a 0xRRGGBB colour.
  if (i + 3 >= f.pixels.size()) return 0xdeadbeef;
  const uint8_t* p = f.pixels.data() + i;
  uint8_t r = f.bgra ? p[2] : p[0], g = p[1], b = f.bgra ? p[0] : p[2];
  return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// Tests pixel by pixel, so rectangles may cover the area jointly: {0, 0, 5, 10} and {5, 0, 10, 10}
// cover {0, 0, 10, 10}. Right and bottom are exclusive, and an empty area counts as covered.
bool covers(const std::vector<DirtyRect>& rects, DirtyRect want) {
  for (int32_t y = want.top; y < want.bottom; ++y)
    for (int32_t x = want.left; x < want.right; ++x) {
      bool in = false;
      for (const auto& r : rects)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
          in = true;
          break;
        }
      if (!in) return false;
    }
  return true;
}

}  // namespace capture::testing
