/*
 * Checks the path from a brightness picture to the margins that cover late masks. A grid averages
 * the picture in cells of 8 x 8 pixels; the tracker keeps a reference picture with its person box,
 * and each later track call returns a shift and leaves the per-cell change and its amount behind.
 * A reference has to be set before tracking gives anything but zero, and the shift carries over
 * from call to call. The margin function is tested apart from the tracker, with plain numbers for
 * shift, motion and timing.
 */
#include <gtest/gtest.h>

#include <random>

#include "media/bgeffect/motion.hpp"

namespace {

using namespace bgeffect;
using motion::MotionTracker;

// 1281 x 721 leaves a last column and a last row of cells one pixel thick. The corner cell holds a
// single pixel of 200 and must stay 200; dividing by a full 64 would give 3.
TEST(LumaGrid, CellsAverageWhatTheyHave) {
  uint32_t w = 1281, h = 721;
  std::vector<uint8_t> luma(w * h, 10);
  for (uint32_t y = 0; y < h; ++y) luma[y * w + 1280] = 200;
  for (uint32_t x = 0; x < 8; ++x) luma[x] = 18;  // one row of the first cell: (18 * 8 + 10 * 56) / 64 = 11
  motion::LumaGrid g;
  g.build(luma, w, h);
  EXPECT_EQ(g.width, 161u);
  EXPECT_EQ(g.height, 91u);
  EXPECT_EQ(g.cells[160], 200);
  EXPECT_EQ(g.cells[90 * 161 + 160], 200);
  EXPECT_EQ(g.cells[0], 11);
  // Column 1280 lies beyond the 100 pixels given, so its cell must read 0 and not the 200 of the
  // build before.
  g.build(std::span(luma).first(100), w, h);
  EXPECT_EQ(g.cells[160], 0);
}

// 64 x 64 picture (8 x 8 cells): background 50, the person a textured block.
std::vector<uint8_t> scene(int person_x, int person_y, int brighten = 0) {
  std::vector<uint8_t> luma(64 * 64, uint8_t(50 + brighten));
  // The fixed seed gives the block the same texture in each call, so two scenes of equal
  // brightness differ only in where the person is.
  std::mt19937 rng(3);
  for (int cy = 0; cy < 3; ++cy)
    for (int cx = 0; cx < 3; ++cx) {
      uint8_t v = uint8_t(100 + rng() % 120 + brighten);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          int px = person_x + cx * 8 + x, py = person_y + cy * 8 + y;
          if (px >= 0 && px < 64 && py >= 0 && py < 64) luma[py * 64 + px] = v;
        }
    }
  return luma;
}

// The box must fit the 8 x 8 mask, as nothing is clipped here. Cell 2 begins at pixel 16, so
// box_mask(2, 2, 3) covers the block of scene(16, 16).
std::vector<float> box_mask(int x0, int y0, int cells) {
  std::vector<float> m(64, 0.0f);
  for (int y = y0; y < y0 + cells; ++y)
    for (int x = x0; x < x0 + cells; ++x) m[y * 8 + x] = 1.0f;
  return m;
}

TEST(MotionTracker, NoReferenceWithoutAPerson) {
  MotionTracker t;
  auto pic = scene(16, 16);
  t.set_reference(pic, 64, 64, std::vector<float>(64, 0.0f), 8, 8);
  EXPECT_FALSE(t.reference);
  EXPECT_EQ(t.track(pic, 64, 64), (std::pair{0, 0}));
  EXPECT_FALSE(t.change_valid);
  // Seven rows are less than one cell high, so there is no reference even with a person in the
  // mask.
  std::vector<uint8_t> low(64 * 7, 50);
  t.set_reference(low, 64, 7, box_mask(2, 2, 3), 8, 8);
  EXPECT_FALSE(t.reference);
  t.set_reference(pic, 64, 64, box_mask(2, 2, 3), 8, 8);
  ASSERT_TRUE(t.reference);
  // The box is half open: cells 2, 3 and 4 give 2 and 5.
  EXPECT_EQ(t.reference->box_x0, 2u);
  EXPECT_EQ(t.reference->box_x1, 5u);
  EXPECT_EQ(t.track(scene(16, 16), 64, 32), (std::pair{0, 0}));  // another size
}

TEST(MotionTracker, BrightnessOffsetNeedsThirtyTwoBackgroundCells) {
  // Both pictures are flat, so each cell differs by exactly 20 and only the brightness offset
  // decides whether that counts as change.
  std::vector<uint8_t> a(64 * 64, 50), b(64 * 64, 70);
  for (int person_cells : {32, 33}) {
    std::vector<float> mask(64, 0.0f);
    for (int i = 0; i < person_cells; ++i) mask[i] = 1.0f;
    MotionTracker t;
    t.set_reference(a, 64, 64, mask, 8, 8);
    ASSERT_TRUE(t.reference);
    EXPECT_EQ(t.track(b, 64, 64), (std::pair{0, 0}));
    ASSERT_TRUE(t.change_valid);
    // 32 background cells: the +20 is the offset and nothing changed; 31: every cell changed.
    uint8_t want = person_cells == 32 ? 0 : 255;
    for (uint8_t c : t.change) ASSERT_EQ(c, want) << person_cells;
    if (person_cells == 32) {
      EXPECT_LT(t.amount, 0.015f);
    }
  }
}

TEST(MotionTracker, FollowsThePersonAndDecaysWhenStill) {
  MotionTracker t;
  t.set_reference(scene(16, 16), 64, 64, box_mask(2, 2, 3), 8, 8);
  // The person moved 8 pixels right; one call may report part of that, but no vertical shift.
  auto first = t.track(scene(24, 16), 64, 64);
  EXPECT_GE(first.first, 3);
  EXPECT_LE(first.first, 8);
  EXPECT_EQ(first.second, 0);
  EXPECT_GT(t.amount, 0.015f);
  auto second = t.track(scene(24, 16), 64, 64);
  EXPECT_GT(second.first, first.first);
  // Up and to the left.
  t.set_reference(scene(24, 24), 64, 64, box_mask(3, 3, 3), 8, 8);
  auto up = t.track(scene(16, 16), 64, 64);
  EXPECT_LT(up.first, 0);
  EXPECT_LT(up.second, 0);
  // Still: 40 % of the accumulated shift stays each time, then 0 below a magnitude of 1.
  t.set_reference(scene(16, 16), 64, 64, box_mask(2, 2, 3), 8, 8);
  // Set by hand for a known start: 10 gives 4, then 1.6 rounds to 2, and the next value is below
  // 1.
  t.shift_x = 10.0f;
  EXPECT_EQ(t.track(scene(16, 16), 64, 64).first, 4);
  EXPECT_EQ(t.track(scene(16, 16), 64, 64).first, 2);
  EXPECT_EQ(t.track(scene(16, 16), 64, 64).first, 0);
}

TEST(MotionMargin, LatenessActivityAndDirection) {
  // Lag exactly 0.15: nothing.
  auto none = motion_margin(3, -2, -8, 0, 1.0f, 33.3f * 1.15f, 33.3f, 10.0f, 40.0f, 1920);
  // The shift passes through unchanged even when no margin is added.
  EXPECT_EQ(none.shift_x, 3);
  EXPECT_EQ(none.shift_y, -2);
  EXPECT_EQ(none.margin_left + none.margin_right + none.margin_up + none.margin_down, 0u);
  // Lag 1 at 1920 wide: m = 20; moving left widens the left side.
  auto left = motion_margin(0, 0, -8, 0, 1.0f, 66.6f, 33.3f, 10.0f, 40.0f, 1920);
  // Twice the frame time is a lag of 1, and the growth of 10 doubles at this width; the other
  // sides get 6, three tenths of 20.
  EXPECT_EQ(left.margin_left, 20u);
  EXPECT_EQ(left.margin_right, 6u);
  EXPECT_EQ(left.margin_up, 6u);
  EXPECT_EQ(left.margin_down, 6u);
  // A short motion: four equal margins; half activity halves them.
  auto even = motion_margin(0, 0, 1, 1, 0.5f, 66.6f, 33.3f, 10.0f, 40.0f, 1920);
  EXPECT_EQ(even.margin_left, 10u);
  EXPECT_EQ(even.margin_down, 10u);
  // The cap, scaled to the width.
  auto capped = motion_margin(0, 0, 0, 0, 1.0f, 1000.0f, 33.3f, 10.0f, 4.0f, 960);
  // A lag of about 29 would ask for some 290 pixels, so the cap of 4 decides.
  EXPECT_EQ(capped.margin_up, 4u);
  // Not finite or no growth: nothing.
  EXPECT_EQ(motion_margin(0, 0, 5, 0, 1.0f, NAN, 33.3f, 10.0f, 40.0f, 960).margin_right, 0u);
  EXPECT_EQ(motion_margin(0, 0, 5, 0, 1.0f, 500.0f, 33.3f, 0.0f, 40.0f, 960).margin_right, 0u);
}

}  // namespace
