// Windows kept out of this program's own screen captures: a marked window's
// current rectangle shows what lies beneath it (the root's background where only the
// root lies beneath: black here unless a test sets a wallpaper) in every root grab, only
// a shown window can be marked, and the own-window lookup by exact title.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/capture_exclusion.hpp"
#include "platform/x11_capture.hpp"
#include "x11_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib macro; ours is base::Status

namespace capture::testing {
namespace {

using namespace std::chrono_literals;
namespace px = platform::x11;
// The root's background black, as the expectations below read it; the server's own
// background again afterwards.
class Exclusion : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    XSetWindowBackground(dpy(), Window(root()), 0);
    XSync(dpy(), False);
  }
  void TearDown() override {
    if (dpy()) {
      XSetWindowBackgroundPixmap(dpy(), Window(root()), None);
      XClearWindow(dpy(), Window(root()));
      XSync(dpy(), False);
    }
    X11Test::TearDown();
  }
};

// 0xRRGGBB of a BGRA grab of w pixels per row.
uint32_t at(const std::vector<uint8_t>& p, int w, int x, int y) {
  const uint8_t* q = p.data() + (size_t(y) * w + x) * 4;
  return (uint32_t(q[2]) << 16) | (uint32_t(q[1]) << 8) | q[0];
}

std::vector<uint8_t> grab(px::ImageGrab& g, int x, int y, int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  auto st = g.grab(x, y, uint32_t(w), uint32_t(h), p.data(), p.size(), true);
  EXPECT_TRUE(st) << st.error().text();
  return p;
}

TEST_F(Exclusion, AMarkedWindowIsBlackInEveryGrabAndFollowsItsMoves) {
  fill(0, 0, 600, 400, 0x3050A0);
  Window w = Window(make_window(100, 80, 120, 90, 0x00FF00, "Meeting"));
  std::this_thread::sleep_for(100ms);
  auto conn = px::Connection::open();
  ASSERT_TRUE(conn);
  for (bool shm : {false, true}) {
    auto g = px::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    auto before = grab(**g, 0, 0, 400, 300);
    EXPECT_EQ(at(before, 400, 150, 120), 0x00FF00u);
  }
  // The own window by its exact title only.
  auto found = px::own_windows_titled(**conn, uint32_t(::getpid()), "Meeting");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], uint64_t(w));
  EXPECT_TRUE(px::own_windows_titled(**conn, uint32_t(::getpid()), "Meeting ").empty());
  EXPECT_TRUE(px::own_windows_titled(**conn, uint32_t(::getpid()) + 1, "Meeting").empty());

  ASSERT_TRUE(px::exclude_from_capture(**conn, uint64_t(w)));
  for (bool shm : {false, true}) {
    SCOPED_TRACE(shm ? "shm" : "XGetImage");
    auto g = px::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    auto p = grab(**g, 0, 0, 400, 300);
    EXPECT_EQ(at(p, 400, 100, 80), 0u);       // its corners and middle
    EXPECT_EQ(at(p, 400, 219, 169), 0u);
    EXPECT_EQ(at(p, 400, 150, 120), 0u);
    EXPECT_EQ(at(p, 400, 99, 120), 0x3050A0u);  // just beside it
    EXPECT_EQ(at(p, 400, 220, 120), 0x3050A0u);
    // An area that holds only part of it.
    auto part = grab(**g, 200, 150, 50, 50);
    EXPECT_EQ(at(part, 50, 5, 5), 0u);
    EXPECT_EQ(at(part, 50, 30, 30), 0x3050A0u);
  }
  // Moved: black at the new place, the old one shows what is below again.
  XMoveWindow(dpy(), w, 300, 200);
  XSync(dpy(), False);
  std::this_thread::sleep_for(100ms);
  fill(0, 0, 250, 190, 0x3050A0);
  auto g = px::ImageGrab::open(*conn, false);
  ASSERT_TRUE(g);
  auto moved = grab(**g, 0, 0, 500, 350);
  EXPECT_EQ(at(moved, 500, 150, 120), 0x3050A0u);
  EXPECT_EQ(at(moved, 500, 350, 250), 0u);
  // Unmapped: no longer blacked out, and it cannot be marked anew.
  XUnmapWindow(dpy(), w);
  XSync(dpy(), False);
  std::this_thread::sleep_for(100ms);
  fill(300, 200, 120, 90, 0x3050A0);
  auto after = grab(**g, 0, 0, 500, 350);
  EXPECT_EQ(at(after, 500, 350, 250), 0x3050A0u);
  EXPECT_FALSE(px::exclude_from_capture(**conn, uint64_t(w)));
  EXPECT_TRUE(px::excluded_rects(**conn).empty());
  // A marked window that is destroyed: its error is no error of the grab, which goes on.
  Window gone = Window(make_window(20, 20, 40, 40, 0xFF0000, "Meeting"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(px::exclude_from_capture(**conn, uint64_t(gone)));
  XDestroyWindow(dpy(), gone);
  XSync(dpy(), False);
  fill(0, 0, 100, 100, 0x3050A0);
  for (bool shm : {false, true}) {
    auto again = px::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(again);
    auto p = grab(**again, 0, 0, 100, 100);
    EXPECT_EQ(at(p, 100, 30, 30), 0x3050A0u);
    EXPECT_TRUE(px::excluded_rects(**conn).empty());
    auto twice = grab(**again, 0, 0, 100, 100);
    EXPECT_EQ(at(twice, 100, 30, 30), 0x3050A0u);
  }
  XDeleteProperty(dpy(), Window(root()), XInternAtom(dpy(), "_ONDARA_CAPTURE_EXCLUDED", False));
  XSync(dpy(), False);
}

// The list on the root window outlives its windows and the server reuses their numbers:
// a window the list names but that does not carry the mark itself is captured as it is.
// Windows that mark themselves from several threads at once all stay out.
TEST_F(Exclusion, OnlyWindowsMarkedThemselvesStayOutAndMarksMadeAtOnceAllCount) {
  fill(0, 0, 600, 400, 0x3050A0);
  Window plain = Window(make_window(10, 10, 100, 60, 0xAA0000, "Fremd"));
  std::vector<Window> own;
  for (int i = 0; i < 6; ++i) own.push_back(Window(make_window(10 + 90 * i, 200, 80, 60, 0x00FF00, "Meeting")));
  std::this_thread::sleep_for(100ms);
  const Atom list = XInternAtom(dpy(), "_ONDARA_CAPTURE_EXCLUDED", False);
  const unsigned long stale = plain;
  XChangeProperty(dpy(), Window(root()), list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&stale), 1);
  XSync(dpy(), False);

  std::vector<std::thread> markers;
  std::atomic<int> marked{0};
  for (Window w : own)
    markers.emplace_back([w, &marked] {
      auto c = px::Connection::open();
      if (c && px::exclude_from_capture(**c, uint64_t(w))) ++marked;
    });
  for (auto& t : markers) t.join();
  ASSERT_EQ(marked.load(), 6);

  auto conn = px::Connection::open();
  ASSERT_TRUE(conn);
  auto g = px::ImageGrab::open(*conn, false);
  ASSERT_TRUE(g);
  auto p = grab(**g, 0, 0, 600, 300);
  EXPECT_EQ(at(p, 600, 50, 40), 0xAA0000u) << "a window only the list names was left out";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(at(p, 600, 50 + 90 * i, 230), 0u) << "mark " << i << " got lost";
  EXPECT_EQ(px::excluded_rects(**conn).size(), 6u);
  XDeleteProperty(dpy(), Window(root()), list);
  XSync(dpy(), False);
}

// Beneath a marked window the grab shows the other windows there, from their own
// pictures; where only the root lies beneath, the root's background: black, then a
// wallpaper set on it, whatever was drawn on the root since.
TEST_F(Exclusion, AMarkedWindowShowsTheWindowsAndTheWallpaperBeneathIt) {
  fill(0, 0, 600, 400, 0x3050A0);
  make_window(50, 50, 150, 100, 0xAA0000, "Darunter");
  Window w = Window(make_window(100, 80, 160, 90, 0x00FF00, "Meeting"));
  std::this_thread::sleep_for(100ms);
  auto conn = px::Connection::open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(px::exclude_from_capture(**conn, uint64_t(w)));
  for (bool shm : {false, true}) {
    SCOPED_TRACE(shm ? "shm" : "XGetImage");
    auto g = px::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    auto p = grab(**g, 0, 0, 400, 300);
    EXPECT_EQ(at(p, 400, 120, 100), 0xAA0000u);  // the window beneath
    EXPECT_EQ(at(p, 400, 199, 149), 0xAA0000u);
    EXPECT_EQ(at(p, 400, 230, 100), 0u);         // only the root beneath
    EXPECT_EQ(at(p, 400, 120, 160), 0u);
    EXPECT_EQ(at(p, 400, 60, 60), 0xAA0000u);    // beside it as it is
    // An area that starts inside the mark.
    auto part = grab(**g, 150, 100, 100, 100);
    EXPECT_EQ(at(part, 100, 10, 10), 0xAA0000u);
    EXPECT_EQ(at(part, 100, 60, 10), 0u);
  }
  // A tile of four 8 x 8 squares in two colours as the root's background, so that its
  // origin shows.
  const Window r = Window(root());
  Pixmap tile = XCreatePixmap(dpy(), r, 16, 16, unsigned(DefaultDepth(dpy(), DefaultScreen(dpy()))));
  GC gc = XCreateGC(dpy(), tile, 0, nullptr);
  for (int q = 0; q < 4; ++q) {
    XSetForeground(dpy(), gc, (q == 0 || q == 3) ? 0xC08030 : 0x2060E0);
    XFillRectangle(dpy(), tile, gc, (q % 2) * 8, (q / 2) * 8, 8, 8);
  }
  XFreeGC(dpy(), gc);
  XSetWindowBackgroundPixmap(dpy(), r, tile);
  XFreePixmap(dpy(), tile);
  XSync(dpy(), False);
  auto wallpaper = [](int x, int y) { return ((x / 8) % 2 == (y / 8) % 2) ? 0xC08030u : 0x2060E0u; };
  for (bool shm : {false, true}) {
    SCOPED_TRACE(shm ? "shm, wallpaper" : "XGetImage, wallpaper");
    auto g = px::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    auto p = grab(**g, 0, 0, 400, 300);
    for (auto [x, y] : {std::pair{230, 100}, std::pair{120, 160}, std::pair{259, 169}, std::pair{241, 81}})
      EXPECT_EQ(at(p, 400, x, y), wallpaper(x, y)) << x << "," << y;
    EXPECT_EQ(at(p, 400, 120, 100), 0xAA0000u) << "the window beneath lies over the wallpaper";
    EXPECT_EQ(at(p, 400, 60, 40), 0x3050A0u) << "beside the mark the root as drawn";
    auto part = grab(**g, 213, 101, 40, 40);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{7, 20}, std::pair{30, 33}})
      EXPECT_EQ(at(part, 40, x, y), wallpaper(213 + x, 101 + y)) << x << "," << y;
  }
  // One window of the connection reads the wallpaper for every grab (not one made per
  // grab), and it follows a mark that moved beyond where it lay.
  auto children = [&] {
    Window rr = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(dpy(), r, &rr, &parent, &kids, &n);
    if (kids) XFree(kids);
    return n;
  };
  auto g = px::ImageGrab::open(*conn, true);
  ASSERT_TRUE(g);
  (void)grab(**g, 0, 0, 400, 300);
  const unsigned before = children();
  for (int i = 0; i < 5; ++i) (void)grab(**g, 0, 0, 400, 300);
  EXPECT_EQ(children(), before);
  XMoveWindow(dpy(), w, 300, 200);
  XSync(dpy(), False);
  auto moved = grab(**g, 0, 0, 600, 400);
  for (auto [x, y] : {std::pair{450, 280}, std::pair{301, 201}, std::pair{380, 230}})
    EXPECT_EQ(at(moved, 600, x, y), wallpaper(x, y)) << x << "," << y;
  EXPECT_EQ(children(), before);
  XDeleteProperty(dpy(), Window(root()), XInternAtom(dpy(), "_ONDARA_CAPTURE_EXCLUDED", False));
  XSync(dpy(), False);
}

// A duplication reads its connection's events, so it keeps the marks' places between
// changes: a move, an unmap or a newly marked window shows in the next picture.
TEST_F(Exclusion, ADuplicationFollowsTheMarksThroughTheirEvents) {
  fill(0, 0, 600, 400, 0x3050A0);
  Window w = Window(make_window(100, 80, 120, 90, 0x00FF00, "Meeting"));
  std::this_thread::sleep_for(100ms);
  auto conn = px::Connection::open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(px::exclude_from_capture(**conn, uint64_t(w)));
  auto [rw, rh] = (*conn)->root_size();
  auto dup = px::Duplication::open(*conn, 0, 0, rw, rh);
  ASSERT_TRUE(dup) << dup.error().text();
  std::vector<uint8_t> p(size_t(rw) * rh * 4);
  auto picture = [&] {
    (void)(*dup)->acquire(300);
    EXPECT_TRUE((*dup)->copy_all(p.data(), p.size()));
    return p;
  };
  auto first = picture();
  EXPECT_EQ(at(first, int(rw), 150, 120), 0u);
  EXPECT_EQ(at(first, int(rw), 99, 120), 0x3050A0u);

  XMoveWindow(dpy(), w, 300, 200);
  fill(0, 0, 250, 190, 0x3050A0);
  XSync(dpy(), False);
  auto moved = picture();
  EXPECT_EQ(at(moved, int(rw), 150, 120), 0x3050A0u) << "the old place shows what is below again";
  EXPECT_EQ(at(moved, int(rw), 350, 250), 0u);

  // A restack keeps the place; a resize after it is still followed.
  XRaiseWindow(dpy(), w);
  fill(0, 0, 20, 20, 0x3050A0);
  XSync(dpy(), False);
  auto raised = picture();
  EXPECT_EQ(at(raised, int(rw), 350, 250), 0u);
  XResizeWindow(dpy(), w, 60, 40);
  fill(360, 240, 60, 50, 0x3050A0);
  XSync(dpy(), False);
  auto resized = picture();
  EXPECT_EQ(at(resized, int(rw), 330, 220), 0u);
  EXPECT_EQ(at(resized, int(rw), 390, 270), 0x3050A0u) << "the part given up shows what is below";

  XUnmapWindow(dpy(), w);
  fill(300, 200, 120, 90, 0x3050A0);
  XSync(dpy(), False);
  auto hidden = picture();
  EXPECT_EQ(at(hidden, int(rw), 350, 250), 0x3050A0u);

  Window other = Window(make_window(20, 20, 40, 40, 0xFF0000, "Meeting"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(px::exclude_from_capture(**conn, uint64_t(other)));
  XSync((*conn)->display(), False);
  auto marked = picture();
  EXPECT_EQ(at(marked, int(rw), 30, 30), 0u);
  XDeleteProperty(dpy(), Window(root()), XInternAtom(dpy(), "_ONDARA_CAPTURE_EXCLUDED", False));
  XSync(dpy(), False);
}

TEST(ExclusionBlackOut, ClipsToThePictureArea) {
  std::vector<uint8_t> p(10 * 4 * 4, 0x77);
  px::black_out(p.data(), 10 * 4, 100, 50, 10, 4, {{95, 48, 102, 51}, {109, 53, 200, 200}, {0, 0, 5, 5}});
  auto px_at = [&](int x, int y) { return p[(size_t(y) * 10 + x) * 4]; };
  EXPECT_EQ(px_at(0, 0), 0);
  EXPECT_EQ(px_at(1, 0), 0);
  EXPECT_EQ(px_at(2, 0), 0x77);
  EXPECT_EQ(px_at(0, 1), 0x77);
  EXPECT_EQ(px_at(9, 3), 0);
  EXPECT_EQ(px_at(8, 3), 0x77);
  EXPECT_EQ(p[3], 255);  // opaque
}

}  // namespace
}  // namespace capture::testing
