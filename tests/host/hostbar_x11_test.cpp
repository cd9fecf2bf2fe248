// The host bar on the test X server: its window, colours, buttons, menu, drag
// and the red frame, driven by synthetic clicks (XSendEvent: not injected input).
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "base/files.hpp"
#include "host/hostbar.hpp"
#include "host/hostbar_chip.hpp"
#include "host/hostbar_thread.hpp"
#include "host/input_gate.hpp"
#include "platform/capture_exclusion.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_display.hpp"
#include "tests/viewer/second_display.hpp"

// X11 last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "tests/support/eventually.hpp"
#include "tests/support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;

// The bar runs on its own thread and X connection, so a test waits for an effect instead of
// reading it once; the limit of 15 s matters when the condition stays false.
template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(p, limit, 10ms);
}

// Gives each test its own X connection, separate from those of the bar threads, and a list of the
// sessions it started. The bar's state is process-wide, so it is reset before a test and its hooks
// are emptied after it.
struct BarX11 : ::testing::Test {
  Display* d = nullptr;
  std::vector<uint64_t> ids;
  void SetUp() override {
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display: DISPLAY must name the test Xvfb";
    hostbar::reset_for_tests();
    hostbar::Hooks h;
    // The real thread starter is hooked in, so the tests meet real windows; the indicator answer
    // is fixed to true and cannot vary between tests.
    h.start_bar_thread = hostbar::start_bar_thread;
    h.clear_capture_region = hostbar::clear_capture_region;
    h.indicator_on = [] { return true; };
    hostbar::set_hooks(h);
  }
  void TearDown() override {
    // Ends whatever sessions are still listed. A test that ends a session by hand clears the list
    // first, so that no id is ended twice.
    for (auto id : ids) hostbar::session_ended(id);
    // The old bar's thread must be gone before the next test registers sessions.
    eventually([&] { return !hostbar::current_layout() && find("BrenvikRemoteHostBar") == 0; });
    // A vanished window does not prove that its thread has returned; the pause leaves it time to
    // do so before the hooks are emptied.
    std::this_thread::sleep_for(50ms);
    hostbar::set_hooks({});
    if (d) XCloseDisplay(d);
  }
  // Registers a session and remembers its id, so that TearDown ends it even when an assertion
  // leaves the test early.
  uint64_t live(const std::string& name) {
    uint64_t id = hostbar::session_live(name, "");
    ids.push_back(id);
    return id;
  }
  // Returns a viewable window of the given class, or 0. Only direct children of the root are
  // looked at, and a window that exists but is not mapped counts as absent, so 0 serves as "gone"
  // as well as "not yet shown".
  Window find(const std::string& cls) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    // The bar threads create and destroy windows on their own connections: hold the
    // server while walking the tree, so no window goes between listing and asking.
    XGrabServer(d);
    // The grab has to be given back on this way out too, or the bar threads' connections would
    // stay blocked.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
      XUngrabServer(d);
      XSync(d, False);
      return 0;
    }
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, kids[i], &hint)) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, kids[i], &a);
        if (hint.res_class && cls == hint.res_class && a.map_state == IsViewable) found = kids[i];
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    // The ungrab waits in Xlib's output buffer until XSync sends it. Without that the bar could
    // not draw while the test sleeps between two polls.
    XUngrabServer(d);
    XSync(d, False);
    if (kids) XFree(kids);
    return found;
  }
  // Reads the root window, so the result is what the screen shows there, whichever window is on
  // top. Success is masked to 24 bits, so the failure value 0xFFFFFFFF can never equal a colour.
  uint32_t pixel(int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  // Packs a colour the way pixel() returns it: r 255, g 0, b 0 becomes 0xFF0000.
  static uint32_t rgb(platform::Rgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
  // Sends press and release with x and y relative to the window. The root coordinates add the
  // origin of the bar, so this fits the bar window only; the menu needs click_root.
  void click(Window w, int x, int y) {
    auto rect = hostbar::bar_rect();
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.window = w;
      e.xbutton.x = x, e.xbutton.y = y;
      e.xbutton.x_root = x + (rect ? rect->x : 0), e.xbutton.y_root = y + (rect ? rect->y : 0);
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
    XFlush(d);
  }
  // Sends one half of a click, so that a drag can put a motion between press and release. Only
  // root coordinates are filled in; the window-relative ones stay 0.
  void click_root(Window w, int rx, int ry, int type) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.window = w;
    e.xbutton.x_root = rx, e.xbutton.y_root = ry;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    XFlush(d);
  }
};

// Follows one session from start to end; each step builds on the state the one before it left, so
// their order matters.
TEST_F(BarX11, ShowsFramesPausesAndEnds) {
  // The region is set before the session starts, so the bar can choose its monitor by it and the
  // frame has an area to ring.
  hostbar::set_capture_region(0, 0, 400, 300);
  uint64_t id = live("Anna");
  hostbar::set_session_code(id, "4821");
  // Window and layout are awaited together because the lines below dereference the layout and the
  // rectangle at once.
  ASSERT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") != 0 && hostbar::current_layout(); }));
  Window bar = find("BrenvikRemoteHostBar");
  auto l = *hostbar::current_layout();
  EXPECT_EQ(l.label, "Anna steuert diesen Computer  ·  Sitzungscode 4821");
  EXPECT_EQ(l.height, hostbar::scale(l.dpi, 40));
  auto r = *hostbar::bar_rect();
  auto mon = platform::monitor_for_area(hostbar::Rect{0, 0, 400, 300});
  // Integer halving may lose a pixel: a bar 501 wide on a work area of 1920 starts at 709, and 709
  // + 250 is 959, not 960.
  EXPECT_NEAR(r.x + r.w / 2, mon.work.x + mon.work.w / 2, 1);  // top centre
  // Adding 48 before dividing by 96 rounds to the nearest pixel: 6 at 96 dpi, and at 120 dpi 768 /
  // 96 = 8 for the exact 7.5.
  EXPECT_EQ(r.y, mon.work.y + (6 * l.dpi + 48) / 96);
  // Turns bar coordinates into screen coordinates with the rectangle read above, so it holds only
  // as long as the bar stays in its place.
  auto at = [&](int x, int y) { return pixel(r.x + x, r.y + y); };
  // Mapped is not yet painted on a loaded machine.
  EXPECT_TRUE(eventually([&] { return at(l.button2_left + 1, l.button_top + 1) == rgb(hostbar::kEndBtn); }));
  EXPECT_EQ(at(l.button1_left - 4, l.height / 2), rgb(hostbar::kBarBg));
  EXPECT_EQ(at(l.button1_left + 1, l.button_top + 1), rgb(hostbar::kPauseBtn));
  EXPECT_EQ(at(l.button2_left + 1, l.button_top + 1), rgb(hostbar::kEndBtn));
  EXPECT_EQ(at((l.dpi * 14 + 48) / 96 + 1, l.height / 2), rgb(hostbar::kDotLive));

  // The red frame rings the captured area and lets every click through.
  ASSERT_TRUE(eventually([&] { return find("VantoraTeilrahmen") != 0; }));
  Window frame = find("VantoraTeilrahmen");
  // The area spans x 0 to 399 and y 0 to 299, so the second point is its last pixel: the frame is
  // drawn inside the area, not around it.
  EXPECT_TRUE(eventually([&] { return pixel(2, 150) == 0xFF0000 && pixel(399, 299) == 0xFF0000; }));
  // The count starts at -1, so a call that sets nothing cannot pass for an empty input shape. An
  // empty shape makes the server hand clicks to the window below.
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, frame, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rects) XFree(rects);

  // Pause, then release again; the place stays.
  click(bar, l.button1_left + 5, l.button_top + 5);
  // The flag and the layout are awaited one after the other, since the bar's thread may publish
  // the new layout later than the flag changes.
  ASSERT_TRUE(eventually([] { return hostside::process_host_bar_flags().paused.load(); }));
  ASSERT_TRUE(eventually([] { return hostbar::current_layout() && hostbar::current_layout()->paused; }));
  EXPECT_EQ(hostbar::current_layout()->button1_text, "Steuerung freigeben");
  EXPECT_EQ(hostside::remote_input_gate(), hostside::RemoteInputGate::Paused);
  // The new button text can move the button edges, so the coordinates for the next click come from
  // a fresh layout.
  auto lp = *hostbar::current_layout();
  EXPECT_TRUE(eventually([&] { return at(lp.button1_left + 1, lp.button_top + 1) == rgb(hostbar::kPauseBtnPaused); }));
  EXPECT_EQ(at(lp.button1_left - 4, lp.height / 2), rgb(hostbar::kBarBgPaused));
  click(bar, lp.button1_left + 5, lp.button_top + 5);
  ASSERT_TRUE(eventually([] { return !hostside::process_host_bar_flags().paused.load(); }));
  ASSERT_TRUE(eventually([] { return hostbar::current_layout() && !hostbar::current_layout()->paused; }));
  l = *hostbar::current_layout();

  // With one session the end button ends it.
  EXPECT_FALSE(hostbar::should_end_session(id));
  click(bar, l.button2_left + 5, l.button_top + 5);
  EXPECT_TRUE(eventually([&] { return hostbar::should_end_session(id); }));

  // After the last session, bar and frame are gone; the next session gets a new bar.
  hostbar::session_ended(id);
  ids.clear();
  EXPECT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") == 0 && find("VantoraTeilrahmen") == 0; }));
  // The region goes with the last session, so the next one does not inherit the old area.
  EXPECT_FALSE(hostbar::capture_region());
  live("Bob");
  EXPECT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") != 0; }));
}

// Bar and frame look at no clock: a window that covers them has them raised again, and
// a frame whose owner lets go of its handle goes away.
TEST_F(BarX11, CoveredBarAndFrameComeBackOnTopAndADroppedFrameGoes) {
  hostbar::set_capture_region(0, 0, 400, 300);
  live("Anna");
  ASSERT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") != 0 && hostbar::current_layout(); }));
  const auto r = *hostbar::bar_rect();
  const auto l = *hostbar::current_layout();
  // The chosen pixel lies on the end button, so it has that colour only while the bar is above
  // whatever else covers the spot.
  auto bar_shows = [&] { return pixel(r.x + l.button2_left + 1, r.y + l.button_top + 1) == rgb(hostbar::kEndBtn); };
  auto frame_shows = [&] { return pixel(2, 150) == 0xFF0000; };
  ASSERT_TRUE(eventually([&] { return bar_shows() && frame_shows(); }));
  {
    // Spans the bar and the part of the frame that is probed, in a colour neither of them uses;
    // the probes can succeed again only once both are raised above it.
    testsupport::PlainWindow cover(d, 0, 0, 1920, 400, 0x123456);
    EXPECT_TRUE(eventually(bar_shows));
    EXPECT_TRUE(eventually(frame_shows)) << std::hex << pixel(2, 150) << " " << pixel(200, 2);
  }
  {
    // This frame rings x 600 to 899 and y 500 to 699, below the covering window's 400 rows. The
    // probe at 602,600 hits its left edge, and leaving the block drops the only handle held here.
    auto frame = hostbar::spawn_share_frame({600, 500, 300, 200});
    ASSERT_TRUE(eventually([&] { return pixel(602, 600) == 0xFF0000; }));
  }
  EXPECT_TRUE(eventually([&] { return pixel(602, 600) != 0xFF0000; }));
}

// Our own captures see through the bar and its red frame: what lies beneath them (here
// a plain window) takes their place in the picture, while the screen itself shows them.
TEST_F(BarX11, TheBarAndItsFrameAreLeftOutOfOurOwnCaptures) {
  const uint32_t below = 0x2468AC;
  // Created before the session, so bar and frame come up above it. Its 200 rows are more than the
  // 60 that are grabbed, so the whole band has one known colour.
  testsupport::PlainWindow under(d, 0, 0, 1920, 200, below);
  hostbar::set_capture_region(0, 0, 800, 600);
  live("Anna");
  ASSERT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") != 0 && hostbar::current_layout(); }));
  ASSERT_TRUE(eventually([&] { return find("VantoraTeilrahmen") != 0; }));
  auto r = *hostbar::bar_rect();
  auto l = *hostbar::current_layout();
  const int bx = r.x + l.button2_left + 1, by = r.y + l.button_top + 1;
  // Both must be visible first; otherwise a capture without them would prove nothing about
  // exclusion.
  ASSERT_TRUE(eventually([&] { return pixel(bx, by) == rgb(hostbar::kEndBtn) && pixel(10, 1) == 0xFF0000u; }))
      << "the bar and the frame are not on the screen";

  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  // Both ways of fetching the picture are tried, shared memory and plain XGetImage, as each has to
  // leave the windows out.
  for (bool shm : {false, true}) {
    SCOPED_TRACE(shm ? "shm" : "XGetImage");
    auto g = platform::x11::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    // The whole top band: every pixel is the window beneath.
    std::vector<uint8_t> px(size_t(1920) * 60 * 4);
    auto st = (*g)->grab(0, 0, 1920, 60, px.data(), px.size(), true);
    ASSERT_TRUE(st) << st.error().text();
    size_t wrong = 0;
    // The box starts inside out, so the first wrong pixel sets all four edges; it tells in the
    // failure text where something shone through.
    int x0 = 1920, y0 = 60, x1 = -1, y1 = -1;
    uint32_t seen = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
      // The bytes lie in memory as blue, green, red and a fourth that is ignored: AC 68 24 gives
      // 0x2468AC.
      uint32_t v = uint32_t(px[i + 2]) << 16 | uint32_t(px[i + 1]) << 8 | px[i];
      if (v == below) continue;
      // Four bytes make a pixel and 1920 pixels a row: byte 7688 is pixel 1922, thus x 2, y 1.
      int x = int(i / 4 % 1920), y = int(i / 4 / 1920);
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      // The counter is still 0 at the first wrong pixel only, so seen keeps the colour of that
      // one.
      if (!wrong++) seen = v;
    }
    EXPECT_EQ(wrong, 0u) << "within x " << x0 << ".." << x1 << ", y " << y0 << ".." << y1 << ", first 0x" << std::hex
                         << seen;
  }
  const char* cfg = std::getenv("VN_CONFIG");
  ASSERT_NE(cfg, nullptr);
  // An unreadable log becomes an empty text, which fails the search for the "shown" line instead
  // of ending the test here.
  auto log = base::read_file(std::filesystem::path(cfg) / "capture.log").value_or("");
  EXPECT_NE(log.find("host bar: shown, excluded from capture\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("red frame: the display refused"), std::string::npos) << log;
}

TEST_F(BarX11, TwoSessionsOpenTheMenuAndADragMovesTheBar) {
  uint64_t a = live("Anna"), b = live("Bob");
  // The first session alone already brings up a bar, so the test waits for the label that names
  // both.
  ASSERT_TRUE(eventually([] {
    auto l = hostbar::current_layout();
    return l && l->label == "2 Verbindungen: Anna, Bob";
  }));
  Window bar = find("BrenvikRemoteHostBar");
  auto l = *hostbar::current_layout();
  EXPECT_EQ(l.button2_text, "Verbindungen beenden …");

  // Drag by the label: the bar follows, and a pause change keeps the new place.
  // The second session widens the bar and centres it again: drag once its place is steady.
  auto r0 = *hostbar::bar_rect();
  // Two equal readings 200 ms apart count as steady. The loop gives up waiting after 50 rounds,
  // about 10 s, and goes on with the last place.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    auto r = *hostbar::bar_rect();
    if (r == r0) break;
    r0 = r;
  }
  // The press is 10,20 inside the bar and the motion ends 100 right and 50 down of it. The bar has
  // to move by that difference, not jump with its corner to the pointer.
  click_root(bar, r0.x + 10, r0.y + 20, ButtonPress);
  XEvent m{};
  // The state field stays 0, so the motion does not say that a button is held; the drag has to be
  // known from the press before it.
  m.xmotion.type = MotionNotify;
  m.xmotion.window = bar;
  m.xmotion.x_root = r0.x + 110, m.xmotion.y_root = r0.y + 70;
  m.xmotion.same_screen = True;
  XSendEvent(d, bar, True, PointerMotionMask, &m);
  click_root(bar, r0.x + 110, r0.y + 70, ButtonRelease);
  ASSERT_TRUE(eventually([&] {
    auto r = hostbar::bar_rect();
    return r && r->x == r0.x + 100 && r->y == r0.y + 50;
  }));
  hostbar::set_control_paused(true);
  ASSERT_TRUE(eventually([] { return hostbar::current_layout()->paused; }));
  // The pause changes the layout. Without this wait the check could read the old place before a
  // late centring moved the bar.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostbar::bar_rect()->x, r0.x + 100);
  hostbar::set_control_paused(false);
  ASSERT_TRUE(eventually([] { return !hostbar::current_layout()->paused; }));
  l = *hostbar::current_layout();

  std::thread clicker([&] {
    // The end button opens the menu; its last item ends both.
    click(bar, l.button2_left + 5, l.button_top + 5);
  });
  // Joined at once, so the display connection is used by one thread at a time.
  clicker.join();
  ASSERT_TRUE(eventually([&] { return find("BrenvikRemoteHostBarMenu") != 0; }));
  Window menu = find("BrenvikRemoteHostBarMenu");
  XWindowAttributes wa{};
  XGetWindowAttributes(d, menu, &wa);
  Window child;
  int mx = 0, my = 0;
  // The menu is clicked in root coordinates, so its corner on the screen has to be found first.
  XTranslateCoordinates(d, menu, DefaultRootWindow(d), 0, 0, &mx, &my, &child);
  EXPECT_EQ(wa.height, 3 * 26 + 9);
  // A release alone, 5 pixels above the lower edge and so on the last item, is enough to choose
  // it.
  click_root(menu, mx + 20, my + wa.height - 5, ButtonRelease);
  EXPECT_TRUE(eventually([&] { return hostbar::should_end_session(a); }));
  EXPECT_TRUE(eventually([&] { return hostbar::should_end_session(b); }));
}

TEST_F(BarX11, AnInjectedPointerOverTheBarMakesItClickThrough) {
  live("Anna");
  ASSERT_TRUE(eventually([&] { return find("BrenvikRemoteHostBar") != 0 && hostbar::bar_rect(); }));
  auto r = *hostbar::bar_rect();
  // XTest moves the server's real pointer, unlike the events sent by click(), and the bar has to
  // recognise this motion as injected.
  XTestFakeMotionEvent(d, DefaultScreen(d), r.x + 20, r.y + 20, CurrentTime);
  XFlush(d);
  ASSERT_TRUE(eventually([] { return hostbar::bar_click_through(); }));
  Window bar = find("BrenvikRemoteHostBar");
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, bar, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rects) XFree(rects);
  // The pointer's place belongs to the server and outlasts this connection; moving it off the bar
  // keeps the next test from starting with it there.
  XTestFakeMotionEvent(d, DefaultScreen(d), 0, 0, CurrentTime);
  XFlush(d);
}

TEST_F(BarX11, SharingChipShowsForAWindowShareAndTakesItsStopClick) {
  hostbar::set_chip_texts("Du teilst deinen Bildschirm", "Beenden");
  // The stop request is kept for the process and not in a chip, so one left by an earlier test
  // would be taken for a click here.
  hostbar::clear_chip_stop_request();
  const char* cfg = std::getenv("VN_CONFIG");
  ASSERT_NE(cfg, nullptr);
  auto log = [&] { return base::read_file(std::filesystem::path(cfg) / "capture.log").value_or(""); };

  // For a whole screen too: it is left out of the shared picture.
  {
    auto screen = std::make_shared<hostbar::ShareChip>();
    ASSERT_TRUE(hostbar::start_chip_thread(screen, false));
    Window shown = 0;
    ASSERT_TRUE(eventually([&] { return (shown = find("VantoraTeilenChip")) != 0; }));
    auto conn = platform::x11::Connection::open();
    ASSERT_TRUE(conn);
    XWindowAttributes ca{};
    XGetWindowAttributes(d, shown, &ca);
    // The excluded areas are given by their edges, the window by its size: x 100 with a width of
    // 250 becomes left 100, right 350.
    std::vector<platform::x11::Rect> want{{ca.x, ca.y, ca.x + ca.width, ca.y + ca.height}};
    auto marked = platform::x11::excluded_rects(**conn);
    // Other excluded windows may be listed as well, so it is enough that one entry matches the
    // chip exactly.
    EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), [&](const platform::x11::Rect& r) {
      return r.left == want[0].left && r.top == want[0].top && r.right == want[0].right && r.bottom == want[0].bottom;
    }));
    EXPECT_EQ(log().find("sharing chip: cannot be hidden from capture"), std::string::npos);
    screen->close();
    // A use count of 1 shows that nobody but the test still shares the chip, so its thread is done
    // with it.
    ASSERT_TRUE(eventually([&] { return screen.use_count() == 1 && find("VantoraTeilenChip") == 0; }));
  }

  auto chip = std::make_shared<hostbar::ShareChip>();
  const hostbar::Rect area{0, 0, 400, 300};
  // Set before the thread starts, so the first placement is already on the monitor of the shared
  // area.
  chip->set_area(area);
  ASSERT_TRUE(hostbar::start_chip_thread(chip, true));
  ASSERT_TRUE(eventually([&] { return find("VantoraTeilenChip") != 0; }));
  Window w = find("VantoraTeilenChip");
  auto mon = platform::monitor_for_area(area);
  // 27 and 7 are the lengths of the two texts set at the start, "Du teilst deinen Bildschirm" and
  // "Beenden"; they have to change along with them.
  auto want = hostbar::chip_layout(mon.dpi, 27, 7, false, mon.work);
  auto geometry = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return hostbar::Rect{a.x, a.y, a.width, a.height};
  };
  ASSERT_TRUE(eventually([&] { return geometry() == hostbar::Rect{want.x, want.y, want.width, want.height}; }));
  EXPECT_EQ(hostbar::chip_button_left(), want.button_left);
  EXPECT_EQ(hostbar::chip_dpi(), mon.dpi);
  auto S = [&](int32_t k) { return (mon.dpi * k + 48) / 96; };
  const uint32_t red = rgb(hostbar::kChipRed), white = 0xFFFFFF;
  // Three probes: white near the left end, red just before the button, and white within the button
  // near its top.
  EXPECT_TRUE(eventually([&] {
    return pixel(want.x + S(16) + 1, want.y + want.height / 2) == white &&
           pixel(want.x + want.button_left - 2, want.y + want.height / 2) == red &&
           pixel(want.x + want.button_left + 2, want.y + S(5) + 1) == white;
  }));

  auto release_at = [&](int x) {
    XEvent e{};
    e.xbutton.type = ButtonRelease;
    e.xbutton.window = w;
    e.xbutton.x = x, e.xbutton.y = want.height / 2;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d, w, True, ButtonReleaseMask, &e);
    XFlush(d);
  };
  // Left of the button: nothing; a click on it asks once.
  release_at(want.button_left - 3);
  // There is no event to wait for when nothing should happen, so the test allows a fixed time for
  // a wrong request to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(hostbar::take_chip_stop_request());
  release_at(want.button_left + 3);
  EXPECT_TRUE(eventually([] { return hostbar::take_chip_stop_request(); }));
  // Taking the request also clears it, so one click can stop a share only once.
  EXPECT_FALSE(hostbar::take_chip_stop_request());

  // While the host bar names a controller the chip sits below it, and goes back after.
  uint64_t id = live("Anna");
  auto below = hostbar::chip_layout(mon.dpi, 27, 7, true, mon.work);
  EXPECT_TRUE(eventually([&] { return geometry().y == below.y; }));
  hostbar::session_ended(id);
  ids.clear();
  EXPECT_TRUE(eventually([&] { return geometry().y == want.y; }));

  // The owner lets go: the chip is gone; so it is when closed or ended.
  chip.reset();
  EXPECT_TRUE(eventually([&] { return find("VantoraTeilenChip") == 0; }));
  for (bool by_close : {true, false}) {
    auto again = std::make_shared<hostbar::ShareChip>();
    ASSERT_TRUE(hostbar::start_chip_thread(again, true));
    ASSERT_TRUE(eventually([&] { return find("VantoraTeilenChip") != 0; }));
    by_close ? again->close() : again->end();
    EXPECT_TRUE(eventually([&] { return again.use_count() == 1 && find("VantoraTeilenChip") == 0; }));
  }
}

// The X server going away under a live bar ends the bar, not the program: Xlib's default
// would exit the process from the bar's thread while the sessions still run.
TEST(BarX11ServerGone, TheProgramOutlivesItsXServer) {
  // A server of its own, so that stopping it leaves the display of the other tests alone.
  testsupport::SecondDisplay screen("800x600x24");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The bar runs in a child process, because an exit forced by Xlib would otherwise take the whole
  // test program with it. The child reports through the pipe and its exit status.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Set before the child starts its bar, whose thread finds its display through this variable.
    setenv("DISPLAY", screen.name().c_str(), 1);
    hostbar::Hooks h;
    h.start_bar_thread = hostbar::start_bar_thread;
    h.clear_capture_region = hostbar::clear_capture_region;
    h.indicator_on = [] { return true; };
    hostbar::set_hooks(h);
    hostbar::session_live("Anna", "");
    bool shown = eventually([] { return hostbar::bar_rect().has_value(); });
    (void)!write(ready[1], shown ? "1" : "0", 1);
    // Outlive the server by more than the bar's tick; only a process that is still here answers 0.
    std::this_thread::sleep_for(1500ms);
    // Leaves without the exit handlers and static destructors copied from the test program by the
    // fork.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking it.
  close(ready[1]);
  char c = 0;
  bool read_ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (read_ok && c == '1') screen.stop();
  int status = 0;
  // Waits at most 300 times 20 ms, about 6 s. Once the child has been collected, the next waitpid
  // returns -1, not 0, so the kill is skipped and the status stays as it was.
  for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(read_ok && c == '1') << "the bar did not show on the private screen";
  // A child killed by a signal fails here, including one that hung and was killed above; an exit
  // by Xlib's default handler has a status other than 0 and fails below.
  ASSERT_TRUE(WIFEXITED(status)) << "the program died with its X server";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Xlib ended the program when its X server went away";
}

}  // namespace
