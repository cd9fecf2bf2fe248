/*
 * Opens cameras with "ds:" ids against a scripted fake backend and checks the device choice, the
 * error texts, the picture conversion and the teardown. A Script says which devices, failures and
 * samples the backend offers; Rig puts it into OpenOptions together with a manual clock. What the
 * backend did is read from a Record shared with the test, after a failed open or once the handle
 * is dropped. The order in that log counts too: release comes last, with stop right before it when
 * a capture was running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/codec/camdshow.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "tests/support/fake_dshow.hpp"

namespace {

using namespace std::chrono;
using dshow::DeviceEntry;

struct Rig {
  std::shared_ptr<fakeds::Record> rec = std::make_shared<fakeds::Record>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  meetcam::OpenOptions opts(const fakeds::Script& s) {
    meetcam::OpenOptions o;
    // The lambda holds its own copy of the script and a shared pointer to the record, so the log
    // can still be read when the backend is gone.
    o.dshow = [s, r = rec] { return std::make_unique<fakeds::Backend>(s, r); };
    o.clock = clock;
    o.answer_wait = milliseconds(3000);
    return o;
  }
};

// The first entry is unusable and the third has neither name nor path, so a default choice has to
// land on the second. The fourth has a name but no path.
fakeds::Script two_cameras() {
  fakeds::Script s;
  s.devices = {{false, "Broken", "\\\\?\\usb#broken"},
               {true, "USB Kamera", "\\\\?\\usb#vid_046d&pid_0825"},
               {true, "", ""},
               {true, "Virtuelle Kamera", ""}};
  // Four pixels of 3 bytes make 12 bytes a row, already a multiple of 4, so the two rows need no
  // padding.
  s.sample.assign(12 * 2, 0);
  return s;
}

// Waits in real time, because the rig's clock is manual. After five seconds without an error it
// returns an empty string, so the caller's comparison fails instead of the test hanging.
std::string wait_error(meetcam::CameraHandle& h) {
  auto until = steady_clock::now() + seconds(5);
  while (!h.error->get() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  return h.error->get().value_or("");
}

TEST(DirectShow, ChoosesTheDeviceByPathOrName) {
  struct Case {
    std::string id;
    std::string want;  // device name, or the failure text
    bool ok;
  };
  // An id without a rest takes the first usable device. The path matches although its letter case
  // differs, and the third row repeats the prefix and gives just a lower-case part of the name.
  const Case cases[] = {
      {"ds:", "USB Kamera", true},
      {"ds:\\\\?\\USB#VID_046D&PID_0825", "USB Kamera", true},
      {"ds:ds:virtuelle", "Virtuelle Kamera", true},
      {"ds:Virtuelle Kamera", "Virtuelle Kamera", true},  // no path: matched by its name in its place
      {"ds:Sony", "keine DirectShow-Kamera gefunden", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto h = meetcam::open_camera(c.id, 4, 2, 30, rig.opts(two_cameras()));
    ASSERT_EQ(bool(h), c.ok) << c.id;
    EXPECT_EQ(h ? h->name : h.error().text(), c.want) << c.id;
  }
  Rig rig;
  auto s = two_cameras();
  // A failing enumeration reads the same to the user as finding no matching device.
  s.enumerator_fails = true;
  auto h = meetcam::open_camera("ds:", 4, 2, 30, rig.opts(s));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "keine DirectShow-Kamera gefunden");
  s = two_cameras();
  s.bind_fails = true;
  h = meetcam::open_camera("ds:", 4, 2, 30, rig.opts(s));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "USB Kamera laesst sich nicht oeffnen: Zugriff verweigert (0x80070005)");
}

TEST(DirectShow, EveryBuildStepFailsWithItsText) {
  const char* err = "Unbekannter Fehler (0x80004005)";
  for (int step = 1; step <= 18; ++step) {
    if (step == 15 || step == 16) continue;  // checks of the connected type, below
    Rig rig;
    auto s = two_cameras();
    s.failing_step = step;
    auto h = meetcam::open_camera("ds:", 4, 2, 30, rig.opts(s));
    ASSERT_FALSE(h) << step;
    std::string want(camdshow::step_text(dshow::Step(step)));
    // Each tested step text must contain {}: without it find returns npos and replace throws,
    // which fails the test.
    want.replace(want.find("{}"), 2, err);
    EXPECT_EQ(h.error().text(), want);
    auto calls = rig.rec->get();
    EXPECT_EQ(calls.back(), "release") << step;
    // Nothing after the failing step is built; the graph is stopped once it has a control.
    EXPECT_EQ(rig.rec->count("step " + std::to_string(step + 1)), 0) << step;
    EXPECT_EQ(rig.rec->count("stop"), step >= 18 ? 1 : 0) << step;
  }
  struct TypeCase {
    dshow::ConnectedType type;
    const char* text;
  };
  // The first three rows each spoil one of the first three fields and leave the size good; the
  // last two spoil just the width or the height. A height of -1 is refused for its magnitude, not
  // its sign, since -2 is used as a valid height further down.
  const TypeCase types[] = {
      {{false, 88, true, 4, 2}, "Format ohne Bildkopf"},
      {{true, 87, true, 4, 2}, "Format ohne Bildkopf"},
      {{true, 88, false, 4, 2}, "Format ohne Bildkopf"},
      {{true, 88, true, 1, 2}, "unsinnige Bildgroesse"},
      {{true, 88, true, 4, -1}, "unsinnige Bildgroesse"},
  };
  for (const auto& t : types) {
    Rig rig;
    auto s = two_cameras();
    s.type = t.type;
    auto h = meetcam::open_camera("ds:", 4, 2, 30, rig.opts(s));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), t.text);
    EXPECT_EQ(rig.rec->count("step 17"), 0);
  }
}

TEST(DirectShow, FlipsBottomUpRowsAndSwapsBlueAndRed) {
  // 6 x 2 pixels, rows 20 bytes apart (18 rounded up to a multiple of 4), B G R order.
  for (bool bottom_up : {true, false}) {
    Rig rig;
    auto s = two_cameras();
    // A positive height means the first row in memory is the bottom one, a negative height the top
    // one.
    s.type = {true, 88, true, 6, bottom_up ? 2 : -2};
    // The two bytes left over in each 20-byte row stay 0xAA, so a converter that took the rows as
    // packed would shift the second row and fail.
    s.sample.assign(40, 0xAA);
    std::vector<uint8_t> want_rgb(6 * 2 * 3);
    for (int row = 0; row < 2; ++row)
      for (int x = 0; x < 6; ++x) {
        // Blue and red change with the column and green with the row, so a missed flip or swap
        // shows. Row 0, x 0 is B 10, G 100, R 200; row 1, x 5 is B 15, G 140, R 100.
        uint8_t b = uint8_t(10 + x), g = uint8_t(100 + 40 * row), r = uint8_t(200 - 20 * x);
        uint8_t* p = s.sample.data() + row * 20 + 3 * x;
        p[0] = b, p[1] = g, p[2] = r;
        int out_row = bottom_up ? 1 - row : row;
        uint8_t* q = want_rgb.data() + (out_row * 6 + x) * 3;
        q[0] = r, q[1] = g, q[2] = b;
      }
    std::vector<uint8_t> want;
    // The expected picture goes through the same converter function, so this test covers row
    // order, row padding and channel order but not the colour formula.
    h264::rgb_to_nv12(want_rgb, 6, 2, want);
    auto h = meetcam::open_camera("ds:", 6, 2, 30, rig.opts(s));
    ASSERT_TRUE(h);
    auto until = steady_clock::now() + seconds(3);
    std::optional<meetcam::CameraPicture> p;
    while (!p && steady_clock::now() < until) p = h->latest->take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, want) << bottom_up;
  }
}

TEST(DirectShow, PollIntervalMissLimitAndStopOnEveryExit) {
  struct Case {
    uint32_t fps, interval_ms;
    uint64_t limit;
  };
  // A rate of 0 counts as 1. The interval is 1000 / fps rounded down, but 1000 fps gives 5 ms and
  // not 1; the limit is five times the rate.
  const Case cases[] = {{0, 1000, 5}, {1, 1000, 5}, {30, 33, 150}, {1000, 5, 5000}};
  for (const auto& c : cases) {
    EXPECT_EQ(camdshow::poll_interval_ms(c.fps), c.interval_ms);
    EXPECT_EQ(camdshow::miss_limit(c.fps), c.limit);
    Rig rig;
    auto s = two_cameras();
    s.samples_left = 2;  // two polls with a picture, then nothing
    auto start = rig.clock->now();
    auto h = meetcam::open_camera("ds:", 4, 2, c.fps, rig.opts(s));
    ASSERT_TRUE(h);
    EXPECT_EQ(wait_error(*h), "Kamera liefert keine Bilder") << c.fps;
    EXPECT_EQ(h->frames->load(), 2u);
    // 2 polls with a sample, then limit + 1 empty ones, one interval each.
    EXPECT_EQ(rig.rec->polls.load(), int(c.limit + 3));
    // At 30 fps that is 153 polls of 33 ms, 5049 ms on the manual clock.
    EXPECT_EQ(rig.clock->now() - start, milliseconds(c.interval_ms) * int64_t(c.limit + 3));
    // Overwriting the result destroys the handle. The log is read straight afterwards, so stop and
    // release must have happened by the time the destructor returns.
    h = base::fail("released");
    auto calls = rig.rec->get();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "stop");
    EXPECT_EQ(calls.back(), "release");
  }
  // Released by its user: stopped and released, no text.
  Rig rig;
  auto h = meetcam::open_camera("ds:", 4, 2, 30, rig.opts(two_cameras()));
  ASSERT_TRUE(h);
  // Copied out because the handle is gone when the error is checked.
  auto error = h->error;
  while (h->frames->load() < 3) std::this_thread::sleep_for(milliseconds(1));
  h = base::fail("released");
  auto calls = rig.rec->get();
  EXPECT_EQ(calls[calls.size() - 2], "stop");
  EXPECT_EQ(calls.back(), "release");
  EXPECT_FALSE(error->get());
}

}  // namespace
