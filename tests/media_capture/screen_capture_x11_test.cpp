
#include <cstring>
#include <functional>
#include <thread>

#include "media/capture/backend.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/gdi_capturer.hpp"
#include "media/capture/monitors.hpp"
#include "media/capture/screenshot_capturer.hpp"
#include "media/capture/shared_capture.hpp"
#include "platform/x11_capture.hpp"
#include "x11_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib macro; ours is base::Status

namespace capture::testing {
namespace {

using namespace std::chrono_literals;
using ScreenCapture = X11Test;

std::unique_ptr<Capturer> open_named(const std::string& name, unsigned monitor) {
  if (name == "dxgi") {
    auto r = DxgiCapturer::open(monitor);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }
  if (name == "screenshot") {
    auto r = ScreenshotCapturer::open(monitor);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
  }
  auto r = GdiCapturer::open(monitor);
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// Grabs until a picture arrives (the dxgi backend answers Unchanged while nothing changed).
GrabOutcome grab_new(Capturer& c, uint32_t limit_ms = 500) {
  GrabOutcome g = GrabOutcome::Unchanged;
  for (int i = 0; i < 5 && g == GrabOutcome::Unchanged; ++i) g = c.next_frame(limit_ms);
  return g;
}

void expect_pattern(const CapturedFrame& f, int ox, int oy, int w, int h) {
  int bad = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (rgb_at(f, uint32_t(ox + x), uint32_t(oy + y)) != X11Test::pattern_rgb(x, y) && ++bad < 4)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << rgb_at(f, uint32_t(ox + x), uint32_t(oy + y))
                      << " not " << X11Test::pattern_rgb(x, y);
  EXPECT_EQ(bad, 0);
}

TEST_F(ScreenCapture, EveryBackendCapturesAKnownPicture) {
  put_pattern(200, 150, 64, 48);
  for (const char* name : {"dxgi", "screenshot", "gdi"}) {
    SCOPED_TRACE(name);
    auto cap = open_named(name, 0);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->name(), name);
    ASSERT_EQ(grab_new(*cap), GrabOutcome::NewFrame);
    auto f = cap->frame();
    EXPECT_EQ(f.bgra, std::string(name) != "screenshot");
    EXPECT_EQ(cap->size(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    EXPECT_EQ(cap->origin(), (std::pair<int32_t, int32_t>{0, 0}));
    ASSERT_EQ(f.pixels.size(), size_t(f.width) * f.height * 4);
    expect_pattern(f, 200, 150, 64, 48);
    EXPECT_EQ(f.pixels[(150 * 1920 + 200) * 4 + 3], 255);  // alpha is opaque
    cap->release_frame();
  }
  EXPECT_NE(capture_log().find("dxgi ready [0] "), std::string::npos);
  EXPECT_NE(capture_log().find("gdi: Quelle XGetImage(root), 1920x1080 bei 0,0"), std::string::npos);

  auto chosen = open_backend(true, 0);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name(), "dxgi");
  auto fallback = open_backend(false, 0);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name(), "screenshot");
}

TEST_F(ScreenCapture, DxgiReportsTheRectanglesThatChanged) {
  fill(0, 0, 400, 300, 0x000000);
  auto cap = open_named("dxgi", 0);
  ASSERT_TRUE(cap);
  ASSERT_EQ(cap->next_frame(100), GrabOutcome::NewFrame);
  EXPECT_EQ(cap->damage(), std::nullopt);  // the first picture is whole
  EXPECT_EQ(cap->next_frame(30), GrabOutcome::Unchanged);

  fill(100, 80, 40, 30, 0xff0000);
  fill(300, 200, 10, 10, 0x00ff00);
  ASSERT_EQ(cap->next_frame(1000), GrabOutcome::NewFrame);
  auto d = cap->damage();
  ASSERT_TRUE(d);
  EXPECT_TRUE(covers(*d, {100, 80, 140, 110}));
  EXPECT_TRUE(covers(*d, {300, 200, 310, 210}));
  auto f = cap->frame();
  EXPECT_EQ(rgb_at(f, 120, 90), 0xff0000u);
  EXPECT_EQ(rgb_at(f, 305, 205), 0x00ff00u);
  EXPECT_EQ(rgb_at(f, 200, 150), 0x000000u);

  // Many scattered changes: one whole copy, reported as everything.
  for (int i = 0; i < 60; ++i) fill(5 * i, 290, 2, 2, 0x0000ff);
  // The server may merge the rectangles; with 49 or more of them the damage must be none.
  ASSERT_EQ(cap->next_frame(1000), GrabOutcome::NewFrame);
  auto many = cap->damage();
  if (many) {
    EXPECT_LE(many->size(), kMaxPartialRects);
    EXPECT_TRUE(covers(*many, {0, 290, 2, 292}));
  }
  EXPECT_EQ(rgb_at(cap->frame(), 295, 291), 0x0000ffu);
}

// The pointer is asked for after it moved and now and then (a warp reports no motion),
// not on every grab; the capturer's cursor follows it either way.
TEST_F(ScreenCapture, ThePointerIsAskedForAfterItMoved) {
  using platform::x11::Duplication;
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  const auto [w, h] = (*conn)->root_size();
  auto dup = Duplication::open(*conn, 0, 0, w, h);
  ASSERT_TRUE(dup);
  (void)(*dup)->acquire(50);
  EXPECT_TRUE((*dup)->pointer_moved()) << "nothing known yet";
  EXPECT_FALSE((*dup)->pointer_moved());
  XTestFakeMotionEvent(dpy(), -1, 50, 60, CurrentTime);
  XSync(dpy(), False);
  (void)(*dup)->acquire(50);
  EXPECT_TRUE((*dup)->pointer_moved());
  EXPECT_FALSE((*dup)->pointer_moved());
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE((*dup)->pointer_moved()) << "asked again after a while";

  auto cap = open_named("dxgi", 0);
  ASSERT_TRUE(cap);
  ASSERT_EQ(cap->next_frame(100), GrabOutcome::NewFrame);
  for (const auto& [x, y] : {std::pair{120, 90}, std::pair{121, 90}, std::pair{7, 300}}) {
    XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime);
    XSync(dpy(), False);
    (void)cap->next_frame(30);
    const CursorState c = cap->cursor();
    EXPECT_EQ(std::pair(c.x, c.y), std::pair(x, y));
  }
  XWarpPointer(dpy(), None, Window(root()), 0, 0, 0, 0, 200, 100);
  XSync(dpy(), False);
  std::this_thread::sleep_for(250ms);
  (void)cap->next_frame(30);
  EXPECT_EQ(std::pair(cap->cursor().x, cap->cursor().y), std::pair(200, 100));
}

// The capture loop waits long on a still screen: a pointer move must end the wait, or the
// viewer's pointer would lag by the whole wait. A change along with the move is not lost.
TEST_F(ScreenCapture, APointerMoveEndsALongWait) {
  using platform::x11::Duplication;
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  const auto [w, h] = (*conn)->root_size();
  auto dup = Duplication::open(*conn, 0, 0, w, h);
  ASSERT_TRUE(dup);
  ASSERT_TRUE((*dup)->reports_motion());
  ASSERT_EQ((*dup)->acquire(100).wait, Duplication::Wait::Changed);  // the whole area first
  for (int i = 0; i < 5 && (*dup)->acquire(50).wait != Duplication::Wait::Timeout; ++i) {
  }
  (void)(*dup)->pointer_moved();
  XTestFakeMotionEvent(dpy(), -1, 40, 30, CurrentTime);
  XSync(dpy(), False);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ((*dup)->acquire(20000).wait, Duplication::Wait::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the wait ran to its end";
  EXPECT_TRUE((*dup)->pointer_moved());

  (void)(*dup)->pointer_moved();  // listening again
  XTestFakeMotionEvent(dpy(), -1, 45, 30, CurrentTime);
  fill(300, 200, 8, 8, 0x00ff00);
  auto a = (*dup)->acquire(1000);
  for (int i = 0; i < 3 && a.wait == Duplication::Wait::Timeout; ++i) a = (*dup)->acquire(1000);
  ASSERT_EQ(a.wait, Duplication::Wait::Changed) << "the move lost the change";
  ASSERT_TRUE(a.dirty);
  ASSERT_EQ(a.dirty->size(), 1u);
  EXPECT_EQ((*a.dirty)[0].left, 300);
  EXPECT_EQ((*a.dirty)[0].top, 200);
}

// A small change comes back as the box around it; changes far apart come back as
// themselves, not as the box around both (most of the screen).
TEST_F(ScreenCapture, DuplicationReportsASmallChangeAsItsBoxAndFarApartChangesApart) {
  using platform::x11::Duplication;
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  const auto [w, h] = (*conn)->root_size();
  auto dup = Duplication::open(*conn, 0, 0, w, h);
  ASSERT_TRUE(dup);
  ASSERT_EQ((*dup)->acquire(100).wait, Duplication::Wait::Changed);  // the whole area first
  std::vector<uint8_t> px(size_t{w} * h * 4);
  ASSERT_TRUE((*dup)->copy_all(px.data(), px.size()));
  // Events of what that picture already holds may still come: nothing new in them.
  for (int i = 0; i < 5 && (*dup)->acquire(50).wait != Duplication::Wait::Timeout; ++i) {
  }
  fill(200, 100, 30, 10, 0x112233);
  fill(236, 104, 20, 10, 0x112233);  // the next word, a little lower
  auto a = (*dup)->acquire(1000);
  ASSERT_EQ(a.wait, Duplication::Wait::Changed);
  ASSERT_TRUE(a.dirty);
  ASSERT_EQ(a.dirty->size(), 1u);
  const auto& b = a.dirty->front();
  EXPECT_EQ(std::vector<int32_t>({b.left, b.top, b.right, b.bottom}), std::vector<int32_t>({200, 100, 256, 114}));

  const int x = int(w) - 8, y = int(h) - 8;
  fill(0, 0, 8, 8, 0x445566);
  fill(x, y, 8, 8, 0x445566);
  a = (*dup)->acquire(1000);
  ASSERT_EQ(a.wait, Duplication::Wait::Changed);
  ASSERT_TRUE(a.dirty);
  std::vector<DirtyRect> got;
  uint64_t pixels = 0;
  for (const auto& r : *a.dirty) {
    got.push_back({r.left, r.top, r.right, r.bottom});
    pixels += uint64_t(r.right - r.left) * uint64_t(r.bottom - r.top);
  }
  EXPECT_TRUE(covers(got, {0, 0, 8, 8}));
  EXPECT_TRUE(covers(got, {x, y, x + 8, y + 8}));
  EXPECT_EQ(pixels, 128u);
}

// Rectangles go into the picture the duplication keeps, narrow ones through a copy and
// wide ones as whole rows: either way the columns beside a rectangle keep what they held
// (the screen changed there too, but the rectangle does not say so), and a copy out of
// the picture is opaque.
TEST_F(ScreenCapture, DuplicationKeepsThePictureBesideEachGrabbedRectangle) {
  using platform::x11::Duplication;
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  const auto [w, h] = (*conn)->root_size();
  auto dup = Duplication::open(*conn, 0, 0, w, h);
  ASSERT_TRUE(dup);
  EXPECT_TRUE((*dup)->picture().empty());  // nothing before a whole grab
  fill(0, 0, int(w), int(h), 0x102030);
  ASSERT_TRUE((*dup)->grab_all());
  const auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = (*dup)->picture().data() + (size_t{y} * w + x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  ASSERT_EQ((*dup)->picture().size(), size_t{w} * h * 4);
  EXPECT_EQ(pixel(5, 5), 0x102030u);
  struct Case {
    const char* name;
    int32_t left, right;  // of the rectangle grabbed, in rows 100..140
  };
  const Case cases[] = {{"narrow", 300, 700}, {"wide", 6, int32_t(w) - 6}, {"wide again", 6, int32_t(w) - 6},
                        {"whole width", 0, int32_t(w)}};
  uint32_t colour = 0x405060;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    colour += 0x111111;
    fill(0, 90, int(w), 60, colour);  // wider and higher than the rectangle
    XSync(dpy(), False);
    const uint32_t before = pixel(0, 120);
    ASSERT_TRUE((*dup)->grab_rect({c.left, 100, c.right, 140}));
    EXPECT_EQ(pixel(uint32_t(c.left), 100), colour);
    EXPECT_EQ(pixel(uint32_t(c.right) - 1, 139), colour);
    EXPECT_EQ(pixel((uint32_t(c.left) + uint32_t(c.right)) / 2, 120), colour);
    if (c.left > 0) EXPECT_EQ(pixel(uint32_t(c.left) - 1, 120), before);
    if (uint32_t(c.right) < w) EXPECT_EQ(pixel(uint32_t(c.right), 120), before);
    EXPECT_NE(pixel(uint32_t(c.left), 99), colour);  // rows above and below as they were
    EXPECT_NE(pixel(uint32_t(c.left), 140), colour);
  }
  std::vector<uint8_t> out(size_t{w} * h * 4);
  ASSERT_TRUE((*dup)->copy_out({0, 0, int32_t(w), int32_t(h)}, out.data(), out.size()));
  for (size_t i = 0; i < size_t{w} * h; i += 997) {
    ASSERT_EQ(out[4 * i + 3], 255) << "pixel " << i;
    ASSERT_EQ(std::memcmp(&out[4 * i], (*dup)->picture().data() + 4 * i, 3), 0) << "pixel " << i;
  }
}

// The dxgi backend shows its grabs in raw_frame at once and in frame() (opaque) when asked:
// after small and wide changes the two hold the same picture.
TEST_F(ScreenCapture, DxgiFrameCatchesUpWithTheRawPicture) {
  fill(0, 0, 1920, 1080, 0x000000);
  auto opened = DxgiCapturer::open(0);
  ASSERT_TRUE(opened);
  auto& cap = **opened;
  ASSERT_EQ(cap.next_frame(100), GrabOutcome::NewFrame);
  (void)cap.frame();
  fill(0, 300, 1920, 40, 0x336699);  // wide: whole rows
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  EXPECT_EQ(rgb_at(cap.raw_frame(), 100, 310), 0x336699u);
  fill(40, 40, 12, 12, 0xcc0000);  // small
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  fill(0, 600, 1920, 300, 0x00aa00);
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  const CapturedFrame raw = cap.raw_frame(), f = cap.frame();
  ASSERT_EQ(raw.pixels.size(), f.pixels.size());
  EXPECT_EQ(rgb_at(f, 45, 45), 0xcc0000u);
  EXPECT_EQ(rgb_at(f, 1900, 320), 0x336699u);
  EXPECT_EQ(rgb_at(f, 960, 899), 0x00aa00u);
  size_t differ = 0;
  for (size_t i = 0; i < f.pixels.size() / 4; ++i) {
    differ += std::memcmp(&f.pixels[4 * i], &raw.pixels[4 * i], 3) != 0;
    if (f.pixels[4 * i + 3] != 255) ++differ;
  }
  EXPECT_EQ(differ, 0u);
}

// Changes that come one piece a picture are grabbed without waiting for quiet; a change
// drawn in pieces after that is still seen whole, in this picture or the next.
TEST_F(ScreenCapture, PiecesAfterAStreamOfWholeChangesAreNotLost) {
  auto r = DxgiCapturer::open(0);
  ASSERT_TRUE(r) << r.error().text();
  auto& cap = **r;
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  for (int i = 0; i < 5 && cap.next_frame(50) != GrabOutcome::Unchanged; ++i) {
  }
  auto seen = [&](int x, int y, uint32_t rgb) { return rgb_at(cap.frame(), uint32_t(x), uint32_t(y)) == rgb; };
  for (int i = 0; i < 2 * platform::x11::SettleRule::kWholeRun; ++i) {
    std::this_thread::sleep_for(10ms);  // well apart: each comes whole
    const uint32_t rgb = 0x102030u + uint32_t(i);
    fill(100 + 10 * i, 100, 8, 8, rgb);
    ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame) << "change " << i;
    const auto d = cap.damage();
    ASSERT_TRUE(d);
    EXPECT_TRUE(covers(*d, {100 + 10 * i, 100, 108 + 10 * i, 108})) << "change " << i;
    EXPECT_TRUE(seen(104 + 10 * i, 104, rgb)) << "change " << i;
  }
  fill(300, 300, 40, 10, 0xaa0000);
  fill(300, 310, 40, 10, 0x00aa00);  // the second piece of the same picture
  std::vector<DirtyRect> got;
  for (int i = 0; i < 10 && (got.empty() || !seen(320, 315, 0x00aa00)); ++i) {
    if (cap.next_frame(200) != GrabOutcome::NewFrame) continue;
    const auto d = cap.damage();
    ASSERT_TRUE(d);
    got.insert(got.end(), d->begin(), d->end());
  }
  EXPECT_TRUE(covers(got, {300, 300, 340, 320}));
  EXPECT_TRUE(seen(320, 305, 0xaa0000));
  EXPECT_TRUE(seen(320, 315, 0x00aa00));
}

TEST_F(ScreenCapture, MonitorsAreListedAndCapturedByIndex) {
  add_monitor("od-left", 0, 0, 960, 1080, false);
  add_monitor("od-right", 960, 0, 960, 1080, true);

  auto shot_list = list_monitors(false);
  ASSERT_GE(shot_list.size(), 2u);
  EXPECT_EQ(shot_list[0], (MonitorEntry{"od-right", 960, 1080, 960, 0, true}));  // primary first
  EXPECT_EQ(shot_list[1].name, "od-left");

  // RandR's primary first and the only one marked, though the root's origin lies on the left.
  auto dxgi_list = list_monitors(true);
  ASSERT_GE(dxgi_list.size(), 2u);
  EXPECT_EQ(dxgi_list[0], (MonitorEntry{"od-right", 960, 1080, 960, 0, true}));
  for (size_t i = 1; i < dxgi_list.size(); ++i) EXPECT_FALSE(dxgi_list[i].primary) << dxgi_list[i].name;
  unsigned right = 0;

  put_pattern(1000, 100, 32, 32);
  auto dx = open_named("dxgi", right);
  ASSERT_TRUE(dx);
  EXPECT_EQ(dx->origin(), (std::pair<int32_t, int32_t>{960, 0}));
  EXPECT_EQ(dx->size(), (std::pair<uint32_t, uint32_t>{960, 1080}));
  ASSERT_EQ(dx->next_frame(100), GrabOutcome::NewFrame);
  expect_pattern(dx->frame(), 40, 100, 32, 32);
  // A change on the other monitor does not wake it.
  fill(10, 10, 20, 20, 0x123456);
  EXPECT_EQ(dx->next_frame(50), GrabOutcome::Unchanged);
  fill(970, 10, 20, 20, 0x654321);
  ASSERT_EQ(dx->next_frame(1000), GrabOutcome::NewFrame);
  ASSERT_TRUE(dx->damage());
  EXPECT_TRUE(covers(*dx->damage(), {10, 10, 30, 30}));
  EXPECT_EQ(rgb_at(dx->frame(), 15, 15), 0x654321u);

  // Index 0 of the screenshot list is the primary; an index beyond the list takes the last.
  auto shot = open_named("screenshot", 0);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->origin(), (std::pair<int32_t, int32_t>{960, 0}));
  ASSERT_EQ(shot->next_frame(0), GrabOutcome::NewFrame);
  expect_pattern(shot->frame(), 40, 100, 32, 32);
  auto shot_last = open_named("screenshot", 99);
  ASSERT_TRUE(shot_last);
  auto last = shot_list.back();
  EXPECT_EQ(shot_last->size(), (std::pair<uint32_t, uint32_t>{last.width, last.height}));
  auto dx_last = open_named("dxgi", 99);
  ASSERT_TRUE(dx_last);
  EXPECT_EQ(dx_last->origin(), (std::pair<int32_t, int32_t>{dxgi_list.back().x, dxgi_list.back().y}));
  // GDI takes the whole screen for an index beyond the list.
  auto gdi = open_named("gdi", 99);
  ASSERT_TRUE(gdi);
  EXPECT_EQ(gdi->size(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
  auto gdi_right = open_named("gdi", 0);
  ASSERT_TRUE(gdi_right);
  EXPECT_EQ(gdi_right->origin(), (std::pair<int32_t, int32_t>{960, 0}));
}

TEST_F(ScreenCapture, VanishedMonitorIsLostOrFollowedToTheLastOutput) {
  add_monitor("od-a", 0, 0, 960, 1080, false);
  add_monitor("od-b", 960, 0, 960, 1080, true);
  auto shot = open_named("screenshot", 0);  // od-b, the primary
  ASSERT_TRUE(shot);
  auto dx = open_named("dxgi", 0);  // od-b too
  ASSERT_TRUE(dx);
  ASSERT_EQ(dx->next_frame(100), GrabOutcome::NewFrame);
  EXPECT_EQ(dx->origin().first, 960);

  remove_monitor("od-b");
  // Another monitor now sits at its old position in the list; the capture must not switch to it.
  EXPECT_EQ(shot->next_frame(0), GrabOutcome::Lost);

  // The duplication rebuilds on the layout change and follows the output now at its index.
  GrabOutcome g = dx->next_frame(500);
  EXPECT_EQ(g, GrabOutcome::Unchanged);
  EXPECT_NE(capture_log().find("AcquireNextFrame: "), std::string::npos);
  EXPECT_EQ(dx->origin().first, 0);
  ASSERT_EQ(grab_new(*dx), GrabOutcome::NewFrame);
  EXPECT_EQ(dx->damage(), std::nullopt);  // whole after a rebuild
}

TEST_F(ScreenCapture, DxgiRebuildsOnANewDeviceWhenItsConnectionDies) {
  put_pattern(500, 500, 16, 16);
  auto opened = DxgiCapturer::open(0);
  ASSERT_TRUE(opened);
  auto& cap = **opened;
  ASSERT_EQ(cap.next_frame(100), GrabOutcome::NewFrame);

  XKillClient(dpy(), XID(cap.device_resource_id()));
  XSync(dpy(), False);
  EXPECT_EQ(cap.next_frame(500), GrabOutcome::Unchanged);  // rebuilt in place
  EXPECT_EQ(cap.device_generation(), 1u);
  EXPECT_NE(capture_log().find("AcquireNextFrame: "), std::string::npos);
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  EXPECT_EQ(cap.damage(), std::nullopt);
  expect_pattern(cap.frame(), 500, 500, 16, 16);

  // Switching GPU frames off makes the next copy whole as well.
  fill(10, 10, 4, 4, 0xabcdef);
  cap.disable_gpu_frames();
  ASSERT_EQ(grab_new(cap), GrabOutcome::NewFrame);
  EXPECT_EQ(cap.damage(), std::nullopt);
  EXPECT_FALSE(cap.has_gpu_frames());
}

TEST_F(ScreenCapture, SharedCaptureServesTwoSessionsFromOneDuplication) {
  fill(0, 0, 200, 200, 0x000000);
  auto a = open_shared(true, 0);
  auto b = open_shared(true, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name(), "dxgi");
  std::string log = capture_log();
  size_t first = log.find("dxgi ready");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("dxgi ready", first + 1), std::string::npos);  // one backend

  ASSERT_EQ(a->next_frame(100), GrabOutcome::NewFrame);
  a->release_frame();
  ASSERT_EQ(b->next_frame(100), GrabOutcome::NewFrame);  // handed on
  EXPECT_EQ(b->damage(), std::nullopt);
  EXPECT_EQ(b->frame().width, 1920u);
  b->release_frame();

  fill(50, 60, 10, 10, 0xff00ff);
  ASSERT_EQ(grab_new(*a), GrabOutcome::NewFrame);
  ASSERT_TRUE(a->damage());
  EXPECT_TRUE(covers(*a->damage(), {50, 60, 60, 70}));
  a->release_frame();
  fill(100, 100, 5, 5, 0x00ffff);
  ASSERT_EQ(grab_new(*a), GrabOutcome::NewFrame);
  a->release_frame();
  // b gets the newest picture with both changes.
  ASSERT_EQ(b->next_frame(100), GrabOutcome::NewFrame);
  ASSERT_TRUE(b->damage());
  EXPECT_TRUE(covers(*b->damage(), {50, 60, 60, 70}));
  EXPECT_TRUE(covers(*b->damage(), {100, 100, 105, 105}));
  EXPECT_EQ(rgb_at(b->frame(), 55, 65), 0xff00ffu);
  EXPECT_EQ(rgb_at(b->frame(), 102, 102), 0x00ffffu);
  b->release_frame();
}

TEST_F(ScreenCapture, SelfTestReportsTheChosenBackend) {
  // Without duplication every grab delivers a picture at once.
  std::string report = self_test(false);
  EXPECT_EQ(report.rfind("backend screenshot 1920x1080\n20 Frames, 0 unveraendert in ", 0), 0u) << report;
  EXPECT_NE(report.find(" ms pro echtem Frame\n"), std::string::npos);
}

TEST_F(ScreenCapture, GrabsRefuseBadSizesAndShortBuffers) {
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  for (bool shm : {false, true}) {
    SCOPED_TRACE(shm ? "shm" : "plain");
    auto g = platform::x11::ImageGrab::open(*conn, shm);
    ASSERT_TRUE(g);
    std::vector<uint8_t> buf(64 * 64 * 4);
    EXPECT_FALSE((*g)->grab(0, 0, 0, 10, buf.data(), buf.size(), true));
    EXPECT_FALSE((*g)->grab(0, 0, 64, 65, buf.data(), buf.size(), true));
    EXPECT_FALSE((*g)->grab(0, 0, 100000, 100000, buf.data(), buf.size(), true));
    EXPECT_FALSE((*g)->grab(5000, 5000, 8, 8, buf.data(), buf.size(), true));
    // Partly outside: the outside part is black, the inside real.
    fill(0, 0, 7, 7, 0xffffff);
    ASSERT_TRUE((*g)->grab(-3, -3, 9, 9, buf.data(), buf.size(), true));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[(3 * 9 + 3) * 4], 255);
    // Odd sizes work.
    EXPECT_TRUE((*g)->grab(1, 1, 7, 3, buf.data(), buf.size(), false));
  }
  auto d = platform::x11::Duplication::open(*conn, 0, 0, 0, 10);
  EXPECT_FALSE(d);
  auto dup = platform::x11::Duplication::open(*conn, 0, 0, 10, 10);
  ASSERT_TRUE(dup);
  std::vector<uint8_t> small(10);
  EXPECT_FALSE((*dup)->copy_all(small.data(), small.size()));
  std::vector<uint8_t> enough(400);
  EXPECT_FALSE((*dup)->copy_rect({5, 5, 20, 20}, enough.data(), enough.size()));
  EXPECT_FALSE((*dup)->copy_rect({5, 5, 5, 8}, enough.data(), enough.size()));
  EXPECT_TRUE((*dup)->copy_rect({1, 1, 3, 9}, enough.data(), enough.size()));
}

}  // namespace
}  // namespace capture::testing
