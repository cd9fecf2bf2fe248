/*
 * Checks the arithmetic underneath screen capture on plain buffers, without opening a display:
 * turning source pixel rows into four-byte pixels, sizing a frame buffer, clipping a changed
 * rectangle, and deciding whether a list of changes can be used. Each test builds its own input,
 * so they share no state and run in any order. Refusals matter as much as results: buffers are
 * filled with a known byte first, so a write made before returning false shows up.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/capture/capturer.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "platform/x11_pixels.hpp"

using platform::x11::convert_rows;
using platform::x11::PixelLayout;

namespace {

// The source pixel is given in memory order, the wanted values by colour; the test swaps red and
// blue itself, so one row serves both output orders.
struct LayoutCase {
  const char* label;
  PixelLayout layout;
  std::vector<uint8_t> pixel;  // one source pixel of R=0xff, G=0x80 (or nearest), B=0x00
  uint8_t want_r, want_g, want_b;
};

TEST(PixelConversion, EveryLayoutGivesTheSameColourInBothOrders) {
  const LayoutCase cases[] = {
      {"32 bpp LSB (Xvfb)", {32, false, 0xff0000, 0xff00, 0xff}, {0x00, 0x80, 0xff, 0x00}, 0xff, 0x80, 0x00},
      {"32 bpp MSB", {32, true, 0xff0000, 0xff00, 0xff}, {0x00, 0xff, 0x80, 0x00}, 0xff, 0x80, 0x00},
      {"32 bpp RGBX masks", {32, false, 0xff, 0xff00, 0xff0000}, {0xff, 0x80, 0x00, 0x00}, 0xff, 0x80, 0x00},
      {"24 bpp LSB", {24, false, 0xff0000, 0xff00, 0xff}, {0x00, 0x80, 0xff}, 0xff, 0x80, 0x00},
      // 565: R=31, G=32, B=0 -> 0xFC00 little-endian
      {"16 bpp 565", {16, false, 0xf800, 0x07e0, 0x001f}, {0x00, 0xfc}, 0xff, 0x82, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool bgra : {true, false}) {
      // Two rows of two pixels with padding in the source pitch.
      size_t bytes = c.pixel.size();
      // Three spare bytes end each row, giving a pitch of 11, 9 or 7. Code that ignored the pitch
      // would start the second row on 0xee, a value no case expects.
      size_t pitch = 2 * bytes + 3;
      std::vector<uint8_t> src(pitch * 2, 0xee);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) std::copy(c.pixel.begin(), c.pixel.end(), src.begin() + y * pitch + x * bytes);
      std::vector<uint8_t> dst(16, 0);
      ASSERT_TRUE(convert_rows(src.data(), src.size(), pitch, c.layout, 2, 2, dst.data(), dst.size(), 8, bgra));
      // The destination pitch of 8 is exactly two pixels, so four consecutive pixels cover both
      // rows.
      for (int i = 0; i < 4; ++i) {
        const uint8_t* p = dst.data() + 4 * i;
        EXPECT_EQ(p[0], bgra ? c.want_b : c.want_r);
        EXPECT_EQ(p[1], c.want_g);
        EXPECT_EQ(p[2], bgra ? c.want_r : c.want_b);
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

// The server's own B, G, R, X rows (the usual case) come out byte for byte, pad made
// opaque, over a width long enough for the vectorised copy and an odd tail.
TEST(PixelConversion, NativeRowsOfAnyWidthKeepEveryPixel) {
  const PixelLayout native{32, false, 0xff0000, 0xff00, 0xff};
  const uint32_t w = 37, h = 3;
  // Source rows are 156 bytes apart and destination rows 148, so the rows cannot be copied as one
  // block.
  const size_t pitch = w * 4 + 8;
  std::vector<uint8_t> src(pitch * h);
  // The step of 7 is odd, so values repeat only after 256 bytes and a shifted or swapped pixel is
  // noticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
  for (bool bgra : {true, false}) {
    SCOPED_TRACE(bgra ? "bgra" : "rgba");
    std::vector<uint8_t> dst(size_t{w} * 4 * h, 0);
    ASSERT_TRUE(convert_rows(src.data(), src.size(), pitch, native, w, h, dst.data(), dst.size(), w * 4, bgra));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = src.data() + y * pitch + 4 * x;
        const uint8_t* d = dst.data() + (size_t{y} * w + x) * 4;
        ASSERT_EQ(d[0], bgra ? s[0] : s[2]) << x << "," << y;
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], bgra ? s[2] : s[0]);
        ASSERT_EQ(d[3], 255);
      }
  }
}

TEST(PixelConversion, BadSizesAndBuffersAreRefusedWithoutWriting) {
  PixelLayout l;
  std::vector<uint8_t> src(64, 1), dst(64, 7);
  struct Case {
    const char* label;
    size_t src_len, src_pitch;
    uint32_t w, h;
    size_t dst_len, dst_pitch;
    PixelLayout layout;
  };
  PixelLayout bad_bpp = l;
  bad_bpp.bits_per_pixel = 8;
  PixelLayout gap_mask = l;
  // Two separate runs of set bits: one shift and width cannot describe this channel.
  gap_mask.red_mask = 0xf0f000;
  PixelLayout no_mask = l;
  no_mask.blue_mask = 0;
  // The base is 4x2 pixels at pitch 16. Two destination rows need 32 bytes, so 31 is one short.
  // The huge width times four is 2^32, which wraps to 0 in 32 bits and would slip past a length
  // check.
  const Case cases[] = {
      {"short source", 31, 16, 4, 2, 64, 16, l},
      {"short destination", 64, 16, 4, 2, 31, 16, l},
      {"source pitch below a row", 64, 8, 4, 2, 64, 16, l},
      {"destination pitch below a row", 64, 16, 4, 2, 64, 8, l},
      {"huge height", 64, 16, 4, 0xffffffffu, 64, 16, l},
      {"huge width", 64, 16, 0x40000000u, 1, 64, 16, l},
      {"8 bpp", 64, 16, 4, 2, 64, 16, bad_bpp},
      {"split mask", 64, 16, 4, 2, 64, 16, gap_mask},
      {"missing mask", 64, 16, 4, 2, 64, 16, no_mask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(convert_rows(src.data(), c.src_len, c.src_pitch, c.layout, c.w, c.h, dst.data(), c.dst_len,
                              c.dst_pitch, true));
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 7));
  }
  // Nothing to do is not an error, even without buffers.
  EXPECT_TRUE(convert_rows(nullptr, 0, 0, l, 0, 5, nullptr, 0, 0, true));
  // Null is accepted only when there is nothing to copy; here one row of four pixels is wanted.
  EXPECT_FALSE(convert_rows(nullptr, 0, 16, l, 4, 1, dst.data(), 64, 16, true));
}

TEST(FrameBuffers, RefusedSizesLeaveTheBufferAlone) {
  std::vector<uint8_t> buf(8, 9);
  EXPECT_FALSE(capture::alloc_frame(buf, 0, 10));
  EXPECT_FALSE(capture::alloc_frame(buf, 10, 0));
  EXPECT_FALSE(capture::alloc_frame(buf, capture::kMaxFrameSide + 1, 1));
  EXPECT_FALSE(capture::alloc_frame(buf, 1, 0xffffffffu));
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 9));
  // 3 x 5 x 4 = 60 bytes, all zero: the old nines must be cleared, not just followed by new space.
  ASSERT_TRUE(capture::alloc_frame(buf, 3, 5));
  EXPECT_EQ(buf, std::vector<uint8_t>(60, 0));
}

TEST(ClipRect, ClampsIntoTheAreaAndDropsWhatIsLeftEmpty) {
  using capture::DirtyRect;
  struct Case {
    DirtyRect in;
    std::optional<DirtyRect> out;
  };
  // Right and bottom are exclusive: {100, 0, 120, 10} clamps to left = right = 100 and is dropped.
  // The INT32 extremes need clamping before any subtraction, as their width overflows int32_t.
  const Case cases[] = {
      {{10, 10, 20, 20}, DirtyRect{10, 10, 20, 20}},
      {{-5, -5, 5, 5}, DirtyRect{0, 0, 5, 5}},
      {{90, 40, 200, 80}, DirtyRect{90, 40, 100, 50}},
      {{100, 0, 120, 10}, std::nullopt},
      {{5, 5, 5, 9}, std::nullopt},
      {{9, 9, 3, 3}, std::nullopt},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, DirtyRect{0, 0, 100, 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::clip_rect(100, 50, c.in), c.out);
  EXPECT_EQ(capture::clip_rect(0, 0, {0, 0, 5, 5}), std::nullopt);
}

TEST(DxgiDamage, RectanglesAreUsedOnlyBetweenOneAndFortyEight) {
  using capture::DirtyRect;
  // Builds n distinct one-pixel boxes side by side. Even 49 fit the 100-wide picture, so the count
  // decides the result, not clipping.
  auto many = [](size_t n) {
    std::vector<DirtyRect> v;
    for (size_t i = 0; i < n; ++i) v.push_back({int32_t(i), 0, int32_t(i) + 1, 1});
    return v;
  };
  EXPECT_EQ(capture::usable_damage(many(48), true, 100, 100)->size(), 48u);
  EXPECT_EQ(capture::usable_damage(many(49), true, 100, 100), std::nullopt);
  EXPECT_EQ(capture::usable_damage(many(0), true, 100, 100), std::nullopt);
  EXPECT_EQ(capture::usable_damage(std::nullopt, true, 100, 100), std::nullopt);
  // Before a complete picture exists every change counts as everything.
  EXPECT_EQ(capture::usable_damage(many(3), false, 100, 100), std::nullopt);
  // Rectangles outside the picture are dropped; the list may end empty.
  auto outside = capture::usable_damage(std::vector<DirtyRect>{{200, 200, 210, 210}}, true, 100, 100);
  // An empty list differs from nullopt: it says nothing visible changed, while nullopt means the
  // whole picture. An input list that is already empty gives nullopt above.
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
}

}  // namespace
