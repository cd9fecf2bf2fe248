// The share's capture side: sizes, crop, box means and the pointer arrow on small
// fixtures, and the capture loop on a manual clock with a scripted capturer.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <thread>

#include "../support/env.hpp"
#include "share_fakes.hpp"
#include "media/codec/colour_convert.hpp"
#include "meet/media/share_capture.hpp"

namespace {

using namespace meetschirm;
using sharetest::ScriptCapturer;
using namespace std::chrono_literals;

// Sizes above Full HD shrink by one factor for both sides, then each side drops to an even number
// of at least 2. So 3000x100 becomes 1920x64, 4000x3 would be 1.44 high and ends at 2, and
// 1001x701 only loses its odd pixel. A source one pixel wide or high yields 2x2.
TEST(ShareSizes, OutputSizeNeverAboveFullHdNoUpscalingEven) {
  struct Case {
    uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080}, {2560, 1440, 1920, 1080}, {1001, 701, 1000, 700}, {1920, 1080, 1920, 1080},
      {1, 500, 2, 2},           {500, 1, 2, 2},           {3000, 100, 1920, 64},  {4000, 3, 1920, 2},
      {3, 3, 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_size(c.w, c.h), (std::pair{c.ow, c.oh})) << c.w << "x" << c.h;
}

TEST(ShareSizes, PixelCropClampsToTheFrame) {
  EXPECT_EQ(pixel_crop({0.25f, 0.25f, 0.5f, 0.5f}, 1920, 1080), (PixelCrop{480, 270, 960, 540}));
  EXPECT_EQ(pixel_crop({0, 0, 1, 1}, 1920, 1080), (PixelCrop{0, 0, 1920, 1080}));
  EXPECT_EQ(pixel_crop({1, 1, 1, 1}, 10, 10), (PixelCrop{8, 8, 2, 2}));
  EXPECT_EQ(pixel_crop({-3, 2, 0, 0}, 10, 10), (PixelCrop{0, 8, 2, 2}));
  EXPECT_EQ(pixel_crop({std::nanf(""), 0.5f, 0.8f, 0.9f}, 10, 10), (PixelCrop{0, 5, 8, 5}));
}

// A frame whose pixel (x, y) has red x*10+y, green 100+x, blue 200+y (in the byte order asked for).
capture::CapturedFrame frame_of(std::vector<uint8_t>& buf, uint32_t w, uint32_t h, bool bgra) {
  // The returned frame only views buf, so buf must outlive it, and a further call with the same
  // buf overwrites the earlier frame's pixels.
  buf.assign(size_t{w} * h * 4, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &buf[(size_t{y} * w + x) * 4];
      const uint8_t r = uint8_t(x * 10 + y), g = uint8_t(100 + x), b = uint8_t(200 + y);
      p[0] = bgra ? b : r;
      p[1] = g;
      p[2] = bgra ? r : b;
      p[3] = 255;
    }
  return {buf, w, h, bgra};
}

// Widening to int lets the result compare directly with int array literals and print as numbers in
// a failure.
std::array<int, 3> at(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x, uint32_t y) {
  const uint8_t* p = &rgb[(size_t{y} * w + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST(ShareScale, BoxMeansOverUnevenSpansAndBothByteOrders) {
  std::vector<uint8_t> buf, rgb;
  for (bool bgra : {true, false}) {
    // 5 x 3 into 2 x 2: columns [0,2) and [2,5), rows [0,1) and [1,3).
    ASSERT_TRUE(crop_and_scale(frame_of(buf, 5, 3, bgra), {}, 2, 2, rgb));
    ASSERT_EQ(rgb.size(), 12u);
    // Column means are cut, not rounded: green is (100+101)/2 = 100.5 and gives 100. Only row 0
    // feeds this box, so blue stays 200.
    EXPECT_EQ(at(rgb, 2, 0, 0), (std::array{5, 100, 200})) << "(0+10)/2";
    // Columns 2..4, rows 1..2: red (21+22+31+32+41+42)/6 = 31.5 -> 31, green 102..104 -> 103, blue 201.5 -> 201.
    EXPECT_EQ(at(rgb, 2, 1, 1), (std::array{31, 103, 201}));
  }
  // The crop (0.25, 0.25, 0.5, 0.5) of 8 x 8 is columns and rows 2..5; scaled to 2 x 2.
  // 2 x 2 blocks (the 2:1 path), in both byte orders.
  for (bool bgra : {true, false}) {
    ASSERT_TRUE(crop_and_scale(frame_of(buf, 8, 8, bgra), {0.25f, 0.25f, 0.5f, 0.5f}, 2, 2, rgb));
    // Red is 110/4 = 27.5, cut to 27. Any slip of the crop's start by one column or row would move
    // these means.
    EXPECT_EQ(at(rgb, 2, 0, 0), (std::array{(22 + 23 + 32 + 33) / 4, 102, 202}));
    EXPECT_EQ(at(rgb, 2, 1, 1), (std::array{(44 + 45 + 54 + 55) / 4, 104, 204}));
  }
  // Upscaling a 2 x 2 crop repeats source pixels.
  ASSERT_TRUE(crop_and_scale(frame_of(buf, 4, 4, true), {0.5f, 0.5f, 0.5f, 0.5f}, 4, 2, rgb));
  // The crop starts at column 2, row 2. Output columns 0 and 1 both read source column 2, so red
  // is 2*10+2 = 22 twice, while the last output pixel reads column 3, row 3.
  EXPECT_EQ(at(rgb, 4, 0, 0), (std::array{22, 102, 202}));
  EXPECT_EQ(at(rgb, 4, 1, 0), (std::array{22, 102, 202}));
  EXPECT_EQ(at(rgb, 4, 3, 1), (std::array{33, 103, 203}));
  // Too small or short frames are skipped.
  auto f = frame_of(buf, 5, 3, true);
  // A 5 x 3 frame needs 60 bytes, so 59 is one short. The next two calls use a source and an
  // output only one pixel wide.
  EXPECT_FALSE(crop_and_scale({f.pixels.subspan(0, 59), 5, 3, true}, {}, 2, 2, rgb));
  EXPECT_FALSE(crop_and_scale({f.pixels, 1, 3, true}, {}, 2, 2, rgb));
  EXPECT_FALSE(crop_and_scale(f, {}, 1, 2, rgb));
}

TEST(ShareScale, LargeBoxesDivideExactly) {
  // 4100 x 2 -> 2 x 2: 2050 pixels a box, past the multiply-shift range.
  std::vector<uint8_t> buf(size_t{4100} * 2 * 4, 255), rgb;
  // Byte 0 is blue in BGRA order. Rounding to nearest would give 255 here, so the expected 254
  // also pins truncation.
  buf[0] = 0;  // one blue value less: (255 * 2049) / 2050 = 254.87 -> 254
  ASSERT_TRUE(crop_and_scale({buf, 4100, 2, true}, {}, 2, 2, rgb));
  EXPECT_EQ(at(rgb, 2, 0, 0), (std::array{255, 255, 254}));
  std::vector<uint8_t> b2(size_t{40} * 40 * 4, 200);
  // Byte 2 of each BGRA pixel is red. i steps by 4, so the values run 0, 4, 1, 5, 2, 6, 3 and
  // repeat, which gives the box mean a pattern instead of one flat colour.
  for (size_t i = 0; i < b2.size(); i += 4) b2[i + 2] = uint8_t(i % 7);
  ASSERT_TRUE(crop_and_scale({b2, 40, 40, true}, {}, 2, 2, rgb));  // 400 pixels a box
  uint32_t sum = 0;
  // The first output pixel covers source columns and rows 0 to 19, so the expected mean is summed
  // directly from those 400 pixels.
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) sum += b2[(size_t{y} * 40 + x) * 4 + 2];
  EXPECT_EQ(at(rgb, 2, 0, 0)[0], int(sum / 400));
}

// The NV12 path equals the packed path converted, whether it takes the straight 2:1 route
// (even sizes, crops at odd offsets) or falls back (uneven spans, odd output sizes).
TEST(ShareScale, TheNv12PathGivesWhatTheConvertedRgbGives) {
  struct Case {
    uint32_t w, h;
    CropRect crop;
    uint32_t ow, oh;
  };
  // The last three rows are the fallbacks: 5 x 3 splits unevenly, 6 x 6 is an exact 2:1 but has an
  // odd output, and 30 x 20 to 12 x 8 is a ratio of 2.5.
  const Case cases[] = {
      {16, 8, {}, 8, 4},
      {64, 36, {}, 32, 18},
      {40, 40, {0.3f, 0.1f, 0.5f, 0.5f}, 10, 10},  // 2:1 from column 12, row 4
      {100, 100, {0.01f, 0.03f, 0.2f, 0.2f}, 10, 10},  // 2:1 from column 1, row 3
      {400, 100, {0.0025f, 0.03f, 0.5f, 0.52f}, 100, 26},  // 2:1, rows long enough for whole vectors
      {5, 3, {}, 2, 2},
      {6, 6, {}, 3, 3},
      {30, 20, {}, 12, 8},
  };
  // The fixed seed gives the same pixels on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (const auto& c : cases)
    for (bool bgra : {true, false}) {
      std::vector<uint8_t> buf(size_t{c.w} * c.h * 4);
      for (auto& v : buf) v = uint8_t(rng());
      const capture::CapturedFrame f{buf, c.w, c.h, bgra};
      std::vector<uint8_t> rgb, want, got, scratch;
      ASSERT_TRUE(crop_and_scale(f, c.crop, c.ow, c.oh, rgb));
      h264::rgb_to_nv12(rgb, c.ow, c.oh, want);
      ASSERT_TRUE(crop_and_scale_nv12(f, c.crop, c.ow, c.oh, scratch, got));
      // The comparison is byte for byte, so both routes must cut their means the same way before
      // colour conversion. A change of rounding in one needs the same change in the other.
      EXPECT_EQ(got, want) << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh << " bgra " << bgra;
    }
  std::vector<uint8_t> buf(64, 1), scratch, out;
  EXPECT_FALSE(crop_and_scale_nv12({std::span<const uint8_t>(buf).subspan(0, 60), 4, 4, true}, {}, 2, 2, scratch, out));
}

// A flat picture with luma 100 and chroma 50. Neither value is one the arrow writes (16, 235 or
// 128), so touched pixels stand out.
struct Nv12 {
  uint32_t w, h;
  std::vector<uint8_t> d;
  Nv12(uint32_t w, uint32_t h) : w(w), h(h), d(size_t{w} * h * 3 / 2, 50) {
    std::fill(d.begin(), d.begin() + size_t{w} * h, 100);
  }
  int y(uint32_t x, uint32_t r) const { return d[size_t{r} * w + x]; }
  // Chroma follows the w*h luma bytes, one interleaved row for two luma rows. Clearing the low bit
  // of x selects the U byte of the pair: in 40 x 40, pixel (10, 12) reads 1600 + 6*40 + 10 = 1850.
  int u(uint32_t x, uint32_t r) const { return d[size_t{w} * h + size_t{r / 2} * w + (x & ~1u)]; }
  // Both ends are included. 'o' marks outline luma 16, '#' body luma 235, and '.' anything else.
  std::string row(uint32_t r, uint32_t from, uint32_t to) const {
    std::string s;
    for (uint32_t x = from; x <= to; ++x) s += y(x, r) == 16 ? 'o' : y(x, r) == 235 ? '#' : '.';
    return s;
  }
};

TEST(SharePointer, ArrowRasterOutlineBodyAndChroma) {
  Nv12 p(40, 40);
  draw_pointer(p.d, 40, 40, {}, 0.25f, 0.25f);  // tip at 10, 10; size 22
  // Row 12: the left edge at x 10, the diagonal at 12.37; the outline reaches 1.85 further.
  EXPECT_EQ(p.row(12, 6, 17), "..oo####oo..");
  EXPECT_EQ(p.row(9, 6, 17), "............") << "nothing above the tip";
  EXPECT_EQ(p.row(10, 6, 17), "..oo##oo....");
  EXPECT_EQ(p.u(10, 12), 128);
  EXPECT_EQ(p.u(8, 12), 128) << "outline pixels neutralise their chroma too";
  EXPECT_EQ(p.u(30, 12), 50);
  EXPECT_EQ(p.y(30, 12), 100);
}

TEST(SharePointer, OnlyInsideTheCropAndClippedAtThePictureEdge) {
  const CropRect crop{0.25f, 0.25f, 0.5f, 0.5f};
  Nv12 outside(40, 40);
  // The pointer position is a fraction of the whole source, not of the crop. This crop spans 0.25
  // to 0.75 both ways, so 0.2 falls left of it and 0.76 below.
  draw_pointer(outside.d, 40, 40, crop, 0.2f, 0.5f);
  draw_pointer(outside.d, 40, 40, crop, 0.5f, 0.76f);
  EXPECT_EQ(outside.d, Nv12(40, 40).d);
  Nv12 edge(40, 40);
  // (0.74 - 0.25) / 0.5 = 0.98, times 40 is 39.2, hence pixel 39. The outline left of the tip is
  // four pixels wide here, against two in the uncropped test.
  draw_pointer(edge.d, 40, 40, crop, 0.74f, 0.74f);  // tip at 39, 39: the rest lies outside
  EXPECT_EQ(edge.row(39, 34, 39), ".oooo#");
  Nv12 border(40, 40);
  draw_pointer(border.d, 40, 40, crop, 0.75f, 0.75f);  // on the crop's edge: drawn, but its tip is at 40, 40
  // No row above the tip is painted, so a tip in row 40 leaves the picture's last row, 39,
  // unchanged.
  EXPECT_EQ(border.d, Nv12(40, 40).d);
  Nv12 small(40, 40);
  // A 40 x 40 picture needs 2400 bytes. The 100 that remain are all luma, hence the plain run of
  // 100s expected below.
  small.d.resize(100);
  draw_pointer(small.d, 40, 40, {}, 0.5f, 0.5f);  // buffer short of a picture: untouched
  EXPECT_EQ(small.d, std::vector<uint8_t>(100, 100));
}

// Builds a capture loop around a scripted capturer and a clock that moves only when told to. The
// callbacks from env() hold this rig's address, so the rig must be declared before the loop and
// stay in place while the loop lives.
struct LoopRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<ShareShared> shared = std::make_shared<ShareShared>();
  int opens = 0;
  bool reopen_works = true;
  std::optional<std::pair<float, float>> pointer;
  // Points at the first capturer, which the loop owns. Reopening does not update it, so use it
  // only until the loop replaces that capturer.
  ScriptCapturer* cap = nullptr;

  CaptureEnv env() {
    CaptureEnv e;
    e.clock = clock;
    e.open = [this](SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> {
      ++opens;
      if (!reopen_works) return base::fail("gone");
      auto c = std::make_unique<ScriptCapturer>(8, 8, clock);
      c->fallback = capture::GrabOutcome::NewFrame;
      return c;
    };
    e.cursor = [this](SourceKind, uint64_t) { return pointer; };
    return e;
  }
  std::unique_ptr<CaptureLoop> loop(SourceKind kind, std::chrono::milliseconds waits = 0ms) {
    auto c = std::make_unique<ScriptCapturer>(8, 8, clock);
    c->waits = waits;
    // Taken before the move below, which leaves c empty.
    cap = c.get();
    return std::make_unique<CaptureLoop>(std::move(c), kind, 0, shared, env(), 8, 8);
  }
};

TEST(ShareLoop, StillPictureRepeatsEvery400msAndImmediateAnswersSleepOutThePeriod) {
  LoopRig r;
  auto loop = r.loop(SourceKind::Window);
  const auto t0 = r.clock->now();
  // Each pass takes 66 ms, so these begin at 0 to 330 ms and the next at 396. The eighth begins at
  // 462 ms, the first past the 400 ms limit, and publishes.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(loop->pass());
  EXPECT_EQ(r.clock->now() - t0, 6 * 66ms) << "an immediate answer is followed by the rest of the 66 ms";
  EXPECT_EQ(r.shared->pictures.load(), 0u);
  ASSERT_TRUE(loop->pass());  // 396 ms: still not 400
  EXPECT_EQ(r.shared->pictures.load(), 0u);
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(r.shared->pictures.load(), 1u);
  auto pic = r.shared->take_picture();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 8u);
  // 8 x 8 luma bytes plus half as many for chroma: 64 + 32.
  EXPECT_EQ(pic->data.size(), 96u);
  EXPECT_FALSE(r.shared->take_picture()) << "the consumer takes it out";
  // The 400 ms count again from the last publication at 462 ms. These six passes begin at most 396
  // ms later, at 858, and the seventh at 924 publishes. Taking a picture out does not lower the
  // counter.
  for (int i = 0; i < 6; ++i) loop->pass();
  EXPECT_EQ(r.shared->pictures.load(), 1u);
  loop->pass();
  EXPECT_EQ(r.shared->pictures.load(), 2u);
}

TEST(ShareLoop, WaitingCapturerGetsNoExtraPauseAndNewPicturesPublishEachPass) {
  LoopRig r;
  auto loop = r.loop(SourceKind::Monitor, 66ms);
  r.cap->fallback = capture::GrabOutcome::NewFrame;
  const auto t0 = r.clock->now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->pass());
  // The capturer itself uses up the 66 ms. A loop that slept a full period on top would show twice
  // this time.
  EXPECT_EQ(r.clock->now() - t0, 3 * 66ms);
  EXPECT_EQ(r.shared->pictures.load(), 3u);
}

TEST(ShareLoop, CropAndPointerReachThePicture) {
  LoopRig r;
  auto loop = r.loop(SourceKind::Monitor);
  r.cap->fallback = capture::GrabOutcome::NewFrame;
  // Left half black, right half white; the crop takes the right half.
  for (size_t i = 0; i < r.cap->pixels.size(); i += 4) r.cap->pixels[i] = r.cap->pixels[i + 1] =
      r.cap->pixels[i + 2] = (i / 4) % 8 < 4 ? 0 : 255;
  // The crop is 4 x 8 pixels but the loop was built for 8 x 8, so the white half is stretched and
  // the picture keeps its size.
  r.shared->set_crop({0.5f, 0, 0.5f, 1});
  loop->pass();
  auto pic = r.shared->take_picture();
  ASSERT_TRUE(pic);
  std::vector<uint8_t> white(8 * 8 * 3, 255), expected;
  h264::rgb_to_nv12(white, 8, 8, expected);
  EXPECT_EQ(pic->data, expected);
  // Inside the crop, which starts at 0.5: (0.6 - 0.5) / 0.5 * 8 = 1.6 across and 0.8 down, close
  // to the top left corner.
  r.pointer = std::pair{0.6f, 0.1f};
  loop->pass();
  pic = r.shared->take_picture();
  ASSERT_TRUE(pic);
  EXPECT_NE(pic->data, expected) << "the arrow is drawn in";
  // Only the first 64 bytes are luma. Counting further could take a chroma byte of 16 for outline.
  EXPECT_GT(std::count(pic->data.begin(), pic->data.begin() + 64, 16), 0) << "the outline";
}

TEST(ShareLoop, LostCaptureIsReopenedOnceThenTheSourceIsGone) {
  LoopRig r;
  auto loop = r.loop(SourceKind::Window);
  r.cap->script = {capture::GrabOutcome::Lost};
  const auto t0 = r.clock->now();
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(r.opens, 1);
  // Exactly 120 ms pass, so the pause before reopening replaces the usual 66 ms and is not added
  // to it. No picture comes from this pass.
  EXPECT_EQ(r.clock->now() - t0, 120ms);
  EXPECT_EQ(r.shared->get_status(), "Aufnahme abgerissen (1. Mal) - neu geoeffnet");
  ASSERT_TRUE(loop->pass());
  EXPECT_EQ(r.shared->pictures.load(), 1u) << "the new capturer delivers";

  for (auto kind : {SourceKind::Window, SourceKind::Monitor}) {
    // A fresh rig for each kind starts opens at 0, so the check below proves a single attempt
    // before the loop gives up.
    LoopRig gone;
    gone.reopen_works = false;
    auto l = gone.loop(kind);
    gone.cap->script = {capture::GrabOutcome::Lost};
    EXPECT_FALSE(l->pass());
    EXPECT_EQ(gone.opens, 1);
    EXPECT_EQ(gone.shared->get_status(),
              kind == SourceKind::Window ? "Das geteilte Fenster ist weg" : "Bildschirm nicht mehr aufnehmbar");
  }
}

TEST(ShareLoop, StopEndsTheLoop) {
  LoopRig r;
  auto loop = r.loop(SourceKind::Monitor);
  r.shared->stop = true;
  EXPECT_FALSE(loop->pass());
}

TEST(ShareSpawn, FirstAnswerErrorsAndTimeOut) {
  CaptureEnv e;
  // The capture thread runs on real time here, while the scripted capturer gets a manual clock of
  // its own.
  e.clock = base::system_clock();
  e.source_name = [](SourceKind, uint64_t) { return std::string("Bildschirm 1"); };
  e.open = [](SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> {
    auto c = std::make_unique<ScriptCapturer>(1001, 701, std::make_shared<base::ManualClock>());
    c->fallback = capture::GrabOutcome::NewFrame;
    return c;
  };
  auto ok = spawn_capture(SourceKind::Monitor, 0, e);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->description, "Bildschirm 1 (1001x701 -> 1000x700, fake)");
  EXPECT_EQ(ok->width, 1000u);
  EXPECT_EQ(ok->height, 700u);
  // Keeps the shared state reachable after the handle is destroyed in the block below.
  auto shared = ok->shared;
  { auto gone = std::move(*ok); }
  // The thread ends on its own time, so this polls for up to 400 * 10 ms = 4 s instead of checking
  // once.
  for (int i = 0; i < 400 && !shared->ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shared->stop);
  EXPECT_TRUE(shared->ended) << "dropping the handle ends the thread";

  e.open = [](SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> { return base::fail("x"); };
  auto win = spawn_capture(SourceKind::Window, 5, e);
  ASSERT_FALSE(win);
  // The opener's own text "x" does not reach the caller; the message depends on the kind of
  // source.
  EXPECT_EQ(win.error().text(), "dieses Fenster lässt sich nicht aufnehmen");
  auto mon = spawn_capture(SourceKind::Monitor, 5, e);
  ASSERT_FALSE(mon);
  EXPECT_EQ(mon.error().text(), "kein Bildschirm aufnehmbar");

  // The opener can still be waiting after spawn_capture has timed out, so the lambda shares
  // ownership of the flag instead of referring to a local.
  auto release = std::make_shared<std::atomic<bool>>(false);
  e.open = [release](SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> {
    while (!*release) std::this_thread::sleep_for(5ms);
    return base::fail("late");
  };
  // The flag is set right after this call and before the assertion, so a failed check cannot leave
  // the opener waiting forever.
  auto slow = spawn_capture(SourceKind::Monitor, 0, e, 50ms);
  *release = true;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "Bildschirmaufnahme antwortet nicht");
}

}  // namespace
