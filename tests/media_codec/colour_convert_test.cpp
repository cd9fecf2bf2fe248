/*
 * Checks the RGB and NV12 converters against slow reference versions that apply the integer
 * formulas pixel by pixel. Seeded noise goes through both and the bytes must be equal; the row and
 * rectangle variants are compared with a conversion of the whole picture and must leave the bytes
 * outside alone. Further tests cover refused input, odd sizes, round trips, and threaded
 * conversion against a single band. The references are what the other comparisons rest on, so a
 * change to a formula has to be made in both places.
 */
#include "media/codec/colour_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The sequence of mt19937 for a given seed is fixed by the standard, so a failing size fails again
// with the same bytes.
Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// The conversion written out literally, pixel by pixel, as the reference.
Bytes ref_rgb_to_nv12(const Bytes& rgb, uint32_t w, uint32_t h) {
  // Filled with 128 first, because an odd size has bytes that no pixel pair reaches. 5 x 3 gives
  // 15 + 7 = 22 bytes, and the loops below write 15 luma and 4 chroma bytes of them.
  Bytes out(size_t{w} * h + size_t{w} * h / 2, 128);
  auto px = [&](uint32_t x, uint32_t y, int c) { return int(rgb[(size_t{y} * w + x) * 3 + c]); };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      out[size_t{y} * w + x] = uint8_t(((66 * px(x, y, 0) + 129 * px(x, y, 1) + 25 * px(x, y, 2) + 128) >> 8) + 16);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 2; ++k) {
      // Mean of a 2 x 2 block for each channel, rounded down before the colour formula is applied.
      // Averaging after it would give other bytes.
      int m[3];
      for (int c = 0; c < 3; ++c)
        m[c] = (px(2 * k, 2 * r, c) + px(2 * k + 1, 2 * r, c) + px(2 * k, 2 * r + 1, c) + px(2 * k + 1, 2 * r + 1, c)) >> 2;
      // The sum can be negative and the shift rounds towards minus infinity. Pure red gives (-9690
      // + 128) >> 8 = -38, so U is 90; a division would give -37 and 91.
      out[size_t{w} * h + size_t{r} * w + 2 * k] = uint8_t(((-38 * m[0] - 74 * m[1] + 112 * m[2] + 128) >> 8) + 128);
      out[size_t{w} * h + size_t{r} * w + 2 * k + 1] = uint8_t(((112 * m[0] - 94 * m[1] - 18 * m[2] + 128) >> 8) + 128);
    }
  return out;
}

Bytes ref_nv12_to_rgba(const Bytes& nv, uint32_t w, uint32_t h, size_t stride, uint32_t plane_rows) {
  // Chroma starts after the padded luma plane. With plane_rows 0, or anything below h, it starts
  // right after the h picture rows.
  const size_t co = size_t{std::max(plane_rows, h)} * stride;
  const int cw = int(w + 1) / 2, last = int(h + 1) / 2 - 1;
  Bytes out(size_t{w} * h * 4);
  auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
  for (uint32_t y = 0; y < h; ++y) {
    // Each luma row takes its own chroma row and the neighbour on its nearer side: the one above
    // for even rows, the one below for odd ones, held inside the plane. Row 0 uses 0 and 0, row 1
    // uses 0 and 1, row 2 uses 1 and 0.
    const int nr = std::min(int(y >> 1), last);
    const int fr = (y & 1) ? std::min(nr + 1, last) : (nr == 0 ? 0 : nr - 1);
    // Weighs the near row three to one against the far row. The sum is four times the chroma value
    // and is divided at the end, so rounding happens late.
    auto t = [&](int i) { return 3 * int(nv[co + size_t(nr) * stride + i]) + int(nv[co + size_t(fr) * stride + i]); };
    for (uint32_t x = 0; x < w; ++x) {
      const int k = int(x >> 1);
      int us = t(2 * k), vs = t(2 * k + 1);
      // Odd columns lie between two chroma samples and take their rounded mean. The last column
      // has no sample to its right and keeps its own.
      if ((x & 1) && k + 1 < cw) {
        us = (t(2 * k) + t(2 * k + 2) + 1) >> 1;
        vs = (t(2 * k + 1) + t(2 * k + 3) + 1) >> 1;
      }
      const int u = (us + 2) >> 2, v = (vs + 2) >> 2, Y = nv[y * stride + x];
      uint8_t* o = &out[(size_t{y} * w + x) * 4];
      // The constants fold in the offsets and the rounding: 4640 is 298 * 16 - 128. White with Y
      // 235 and neutral chroma gives (70030 - 4640) >> 8 = 255.
      o[0] = clamp((298 * Y + 409 * (v - 128) - 4640) >> 8);
      o[1] = clamp((298 * Y - 100 * u - 208 * (v - 128) + 8160) >> 8);
      o[2] = clamp((298 * Y + 516 * u - 70688) >> 8);
      o[3] = 255;
    }
  }
  return out;
}

TEST(RgbToNv12, PrimaryColoursGiveTheBt601StudioValues) {
  struct Case { uint8_t r, g, b, y, u, v; } cases[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
      {0, 255, 0, 144, 54, 34},     {0, 0, 255, 41, 240, 110},
  };
  for (const auto& c : cases) {
    Bytes rgb;
    for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    Bytes out;
    h264::rgb_to_nv12(rgb, 2, 2, out);
    ASSERT_EQ(out.size(), 6u);
    // Four luma bytes come first, then one U and one V for the whole block.
    EXPECT_EQ(out[0], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(out[4], c.u);
    EXPECT_EQ(out[5], c.v);
  }
}

TEST(RgbToNv12, MatchesTheFormulasBitForBit) {
  // The odd sizes leave a last column or row without a chroma pair; 1 x 1 has no chroma byte at
  // all, and 3 x 1 has one that stays grey.
  for (auto [w, h] : {std::pair{2u, 2u}, {5u, 3u}, {17u, 9u}, {64u, 33u}, {1921u, 7u}, {1u, 1u}, {3u, 1u}}) {
    const Bytes rgb = noise(size_t{w} * h * 3, w * 31 + h);
    Bytes out;
    h264::rgb_to_nv12(rgb, w, h, out);
    EXPECT_EQ(out, ref_rgb_to_nv12(rgb, w, h)) << w << "x" << h;
  }
}

TEST(RgbToNv12, OddSizeLeavesUnreachedBytesGrey) {
  const Bytes rgb = noise(5 * 3 * 3, 7);
  Bytes out;
  h264::rgb_to_nv12(rgb, 5, 3, out);
  // 15 luma bytes and 15 / 2 = 7 for chroma. One full chroma row takes 5, so two bytes are left of
  // a row that has no second luma row to average.
  ASSERT_EQ(out.size(), 22u);
  EXPECT_EQ(out[15 + 4], 128);  // trailing byte of chroma row 0 (two pairs only)
  EXPECT_EQ(out[20], 128);
  EXPECT_EQ(out[21], 128);
}

TEST(RgbToNv12, BadInputGivesGreyOrEmptyAndReusesTheBuffer) {
  // Larger than needed and filled with 7, so old bytes or an old length left behind would show.
  Bytes out(100, 7);
  h264::rgb_to_nv12(Bytes(10, 0), 4, 4, out);  // short
  EXPECT_EQ(out, Bytes(24, 128));
  h264::rgb_to_nv12(Bytes(10, 0), 0, 4, out);
  EXPECT_TRUE(out.empty());
  h264::rgb_to_nv12(Bytes(10, 0), 4, 0, out);
  EXPECT_TRUE(out.empty());
  // A short buffer with a huge claimed size does not reserve gigabytes of grey.
  h264::rgb_to_nv12(Bytes(10, 0), 60000, 60000, out);
  EXPECT_TRUE(out.empty());
}

// Converting only changed rows straight from the captured pixels gives what the whole
// picture through packed RGB gives on those rows, and leaves every other byte alone.
TEST(PixelsToNv12Rows, ChangedRowsMatchTheWholeConversionAndNothingElseIsWritten) {
  const uint32_t w = 70, h = 40;
  const Bytes px = noise(size_t{w} * h * 4, 11);
  struct Case {
    uint32_t first, end;
  };
  for (bool bgra : {true, false}) {
    Bytes rgb(size_t{w} * h * 3);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      rgb[3 * i] = px[4 * i + (bgra ? 2 : 0)];
      rgb[3 * i + 1] = px[4 * i + 1];
      rgb[3 * i + 2] = px[4 * i + (bgra ? 0 : 2)];
    }
    Bytes whole;
    h264::rgb_to_nv12(rgb, w, h, whole);
    // The ranges include an odd start, an odd end beyond the picture and an empty range.
    for (Case c : {Case{0, h}, Case{7, 20}, Case{38, 40}, Case{39, 99}, Case{10, 10}}) {
      SCOPED_TRACE(testing::Message() << "rows " << c.first << ".." << c.end << (bgra ? " bgra" : " rgba"));
      // 0xA5 marks the bytes that the call must not touch.
      Bytes out(whole.size(), 0xA5);
      ASSERT_TRUE(h264::pixels_to_nv12_rows(px, bgra, w, h, c.first, c.end, out));
      // Chroma is shared by two rows, so the range grows to whole pairs: 7..20 becomes 6..20, and
      // 39..99 becomes 38..40. An empty range stays empty.
      const uint32_t lo = c.first & ~1u, hi = c.first >= c.end ? lo : std::min(h, c.end + (c.end & 1));
      for (uint32_t y = 0; y < h; ++y) {
        const bool in = y >= lo && y < hi;
        for (uint32_t x = 0; x < w; ++x) {
          // Two luma rows map to the same chroma row, so its bytes are checked twice with the same
          // verdict.
          const size_t i = size_t{y} * w + x, j = size_t{w} * h + size_t{y / 2} * w + x;
          ASSERT_EQ(out[i], in ? whole[i] : 0xA5) << x << "," << y;
          ASSERT_EQ(out[j], in ? whole[j] : 0xA5) << x << "," << y;
        }
      }
    }
  }
  Bytes out(h264::nv12_size(w, h));
  EXPECT_FALSE(h264::pixels_to_nv12_rows(px, true, w - 1, h, 0, h, out));     // odd width
  EXPECT_FALSE(h264::pixels_to_nv12_rows(px, true, w, h + 2, 0, h, out));     // short input
  EXPECT_FALSE(h264::pixels_to_nv12_rows(px, true, w, h, 0, h, std::span(out).first(10)));
}

// The extremes of every channel, in every mix, whatever the fourth byte holds: the
// sums that come closest to the limits of the converters' lanes.
TEST(PixelsToNv12Rows, ExtremeColoursConvertAsTheReferenceDoes) {
  const uint32_t w = 102, h = 6;  // three whole 32-pixel runs and a rest
  const uint8_t values[] = {0, 1, 254, 255};
  std::mt19937 rng(3);
  Bytes px(size_t{w} * h * 4);
  // The fourth byte is random, so a converter that let it leak into a sum would differ from the
  // reference.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? uint8_t(rng()) : values[rng() % 4];
  // The first 64 pixels become grey runs, four black then four white, which puts equal extremes of
  // all three channels side by side.
  for (size_t i = 0; i < 64; ++i) px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = (i / 4) % 2 ? 255 : 0;
  for (bool bgra : {true, false}) {
    SCOPED_TRACE(bgra ? "bgra" : "rgba");
    Bytes rgb(size_t{w} * h * 3);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      rgb[3 * i] = px[4 * i + (bgra ? 2 : 0)];
      rgb[3 * i + 1] = px[4 * i + 1];
      rgb[3 * i + 2] = px[4 * i + (bgra ? 0 : 2)];
    }
    Bytes out(h264::nv12_size(w, h));
    ASSERT_TRUE(h264::pixels_to_nv12_rows(px, bgra, w, h, 0, h, out));
    // Compared with the written-out reference, not with rgb_to_nv12, so a mistake common to both
    // converters cannot hide.
    EXPECT_EQ(out, ref_rgb_to_nv12(rgb, w, h));
  }
}

// Only the columns asked for (widened to pairs) are converted, each exactly as the whole
// conversion does it; every byte outside stays.
TEST(PixelsToNv12Rect, TheRectangleMatchesTheWholeConversionAndNothingElseIsWritten) {
  const uint32_t w = 70, h = 40;
  const Bytes px = noise(size_t{w} * h * 4, 12);
  Bytes rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    rgb[3 * i] = px[4 * i + 2];
    rgb[3 * i + 1] = px[4 * i + 1];
    rgb[3 * i + 2] = px[4 * i];
  }
  Bytes whole;
  h264::rgb_to_nv12(rgb, w, h, whole);
  struct Case {
    uint32_t left, top, right, bottom;
  };
  for (Case c : {Case{0, 0, w, h}, Case{3, 7, 9, 20}, Case{68, 38, 70, 40}, Case{69, 0, 99, 3}, Case{10, 5, 10, 9},
                 Case{1, 1, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " .. " << c.right << "," << c.bottom);
    Bytes out(whole.size(), 0xA5);
    ASSERT_TRUE(h264::pixels_to_nv12_rect(px, true, w, h, c.left, c.top, c.right, c.bottom, out));
    // Both directions widen to whole 2 x 2 blocks: columns 3..9 become 2..10, rows 7..20 become
    // 6..20, and 1,1 .. 2,2 becomes the single block at the corner.
    const uint32_t x0 = c.left & ~1u, y0 = c.top & ~1u;
    const uint32_t x1 = c.left >= c.right ? x0 : std::min(w, c.right + (c.right & 1));
    const uint32_t y1 = std::min(h, c.bottom + (c.bottom & 1));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        // The chroma byte at column x is U for even x and V for odd x. As x0 and x1 are even, the
        // luma column test fits both bytes of a pair.
        const size_t i = size_t{y} * w + x, j = size_t{w} * h + size_t{y / 2} * w + x;
        ASSERT_EQ(out[i], in ? whole[i] : 0xA5) << x << "," << y;
        ASSERT_EQ(out[j], in ? whole[j] : 0xA5) << x << "," << y;
      }
  }
}

TEST(Nv12ToRgba, MatchesTheFormulasWithStrideAndPaddedPlanes) {
  struct Case { uint32_t w, h; size_t stride; uint32_t plane_rows; } cases[] = {
      {2, 2, 2, 0}, {6, 4, 8, 4}, {64, 36, 80, 40}, {33, 17, 48, 24}, {1920, 1080, 1920, 1088}, {640, 360, 704, 368},
  };
  for (const auto& c : cases) {
    const size_t len = c.stride * (std::max(c.plane_rows, c.h) + (c.h + 1) / 2);
    // The padding holds noise as well, so reading from a wrong row or column changes the result.
    const Bytes nv = noise(len, c.w + c.h);
    Bytes out;
    ASSERT_TRUE(h264::nv12_to_rgba(nv, c.w, c.h, c.stride, c.plane_rows, out));
    EXPECT_EQ(out, ref_nv12_to_rgba(nv, c.w, c.h, c.stride, c.plane_rows)) << c.w << "x" << c.h;
  }
}

TEST(Nv12ToRgba, RefusesBadStrideAndShortInputLeavingTheOutput) {
  Bytes out{1, 2, 3};
  const Bytes nv = noise(16 * (9 + 5), 1);
  // A stride of 15 is less than the width of 16, although the buffer is long enough for 16.
  EXPECT_FALSE(h264::nv12_to_rgba(nv, 16, 9, 15, 9, out));
  const Bytes even = noise(16 * (8 + 4), 1);
  EXPECT_FALSE(h264::nv12_to_rgba(std::span(even).first(even.size() - 1), 16, 8, 16, 8, out));
  EXPECT_FALSE(h264::nv12_to_rgba(even, 16, 8, 16, 1u << 31, out));  // plane rows far beyond the input
  EXPECT_FALSE(h264::nv12_to_rgba(even, 16, 8, SIZE_MAX / 2, 8, out));  // offset arithmetic would overflow
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  // A width of zero is no error: the call succeeds and empties the output.
  EXPECT_TRUE(h264::nv12_to_rgba(even, 0, 8, 16, 8, out));
  EXPECT_TRUE(out.empty());
}

TEST(Nv12ToRgba, BandsOnSeveralThreadsMatchOneBand) {
  // 639 x 360 is 230040 pixels and stays on one thread, 640 x 360 is 230400 and may use eight. A
  // third argument of 0 counts as 1, a picture of 20 rows gets no more than 2, and 1920 x 1080
  // stops at 8 even when 16 are offered.
  EXPECT_EQ(h264::convert_threads(639, 360, 8), 1u);
  EXPECT_EQ(h264::convert_threads(640, 360, 8), 8u);
  EXPECT_EQ(h264::convert_threads(640, 360, 0), 1u);
  EXPECT_EQ(h264::convert_threads(640, 360, 1), 1u);
  EXPECT_EQ(h264::convert_threads(12000, 20, 16), 2u);
  EXPECT_EQ(h264::convert_threads(1920, 1080, 16), 8u);
  for (auto [w, h] : {std::pair{639u, 360u}, {640u, 360u}, {12000u, 20u}, {1280u, 723u}}) {
    const Bytes nv = noise(size_t{w} * (h + (h + 1) / 2), w);
    Bytes threaded, single(size_t{w} * h * 4);
    ASSERT_TRUE(h264::nv12_to_rgba(nv, w, h, w, h, threaded));
    // One call from row 0 over the full output is a single band and serves as the reference. The
    // chroma offset is w * h because the rows are packed.
    h264::nv12_rows_to_rgba(nv, w, h, w, size_t{w} * h, 0, single);
    EXPECT_EQ(threaded, single) << w << "x" << h;
  }
}

// Our own NV12 of an odd size: floor(h/2) chroma rows, floor(w/2) pairs a row.
TEST(Nv12ToRgba, OddSizesRoundTripWithinThreeAndNeverReadPastTheInput) {
  for (auto [w, h] : {std::pair{5u, 3u}, {1u, 1u}, {1u, 2u}, {7u, 2u}, {2u, 7u}, {33u, 17u}}) {
    const uint8_t colour[3] = {200, 60, 120};
    Bytes rgb;
    for (uint32_t i = 0; i < w * h; ++i) rgb.insert(rgb.end(), colour, colour + 3);
    Bytes nv;
    h264::rgb_to_nv12(rgb, w, h, nv);
    // The NV12 bytes sit at the front of a larger buffer; whatever follows them
    // must not change the result.
    for (uint8_t after : {uint8_t{0}, uint8_t{255}}) {
      // For 5 x 3 the input is 22 bytes, while five full rows of 5 would take 25. A read past the
      // end would meet 0 in one pass and 255 in the other.
      Bytes backing = nv;
      backing.resize(nv.size() + 64, after);
      Bytes out;
      ASSERT_TRUE(h264::nv12_to_rgba(std::span(backing).first(nv.size()), w, h, w, h, out)) << w << "x" << h;
      ASSERT_EQ(out.size(), size_t{w} * h * 4);
      for (size_t i = 0; i < size_t{w} * h; ++i) {
        // A picture one pixel wide or high stores no chroma pair, so its colour cannot come back
        // and just the alpha byte is checked.
        if (w >= 2 && h >= 2) {
          for (int c = 0; c < 3; ++c) ASSERT_NEAR(out[4 * i + c], colour[c], 3) << w << "x" << h << " px " << i;
        }
        ASSERT_EQ(out[4 * i + 3], 255);
      }
    }
  }
}

TEST(Nv12ToRgba, RoundTripOfAUniformColourStaysWithinThree) {
  for (auto c : {std::array<uint8_t, 3>{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {90, 140, 30}}) {
    Bytes rgb;
    for (int i = 0; i < 64 * 32; ++i) rgb.insert(rgb.end(), c.begin(), c.end());
    Bytes nv, out;
    h264::rgb_to_nv12(rgb, 64, 32, nv);
    ASSERT_TRUE(h264::nv12_to_rgba(nv, 64, 32, 64, 32, out));
    for (size_t i = 0; i < 64 * 32; ++i) {
      // Integer rounding in both directions costs a little. Pure red becomes Y 82, U 90, V 240 and
      // comes back as 255, 1, 0.
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(out[4 * i + k], c[k], 3);
      ASSERT_EQ(out[4 * i + 3], 255);
    }
  }
}

TEST(Nv12ToRgba, BandWorkerIgnoresRowsBeyondTheInput) {
  const Bytes nv = noise(8 * 6, 3);  // 8x4 picture
  Bytes rows(8 * 4 * 10, 9);         // ten rows asked for, four exist
  h264::nv12_rows_to_rgba(nv, 8, 4, 8, 32, 0, rows);
  // Output rows are 32 bytes, so index 128 is the first byte of row 4, the first row that the
  // picture does not have.
  EXPECT_EQ(rows[8 * 4 * 4], 9);
  // Ten bytes are one luma row and two pixels of the next, and the chroma offset of 32 lies past
  // the end. There is no value to compare; the call just has to return without reading outside the
  // span.
  h264::nv12_rows_to_rgba(std::span(nv).first(10), 8, 4, 8, 32, 0, rows);  // no chroma, partial luma
}

}  // namespace

namespace {

TEST(Nv12ToRgba, ConcurrentCallersShareTheBandThreads) {
  // Above the size from which a conversion is split, so the four callers can compete for the band
  // threads.
  const uint32_t w = 960, h = 540;
  std::vector<Bytes> inputs, want;
  for (uint32_t i = 0; i < 4; ++i) {
    inputs.push_back(noise(size_t{w} * (h + h / 2), 100 + i));
    want.emplace_back(size_t{w} * h * 4);
    h264::nv12_rows_to_rgba(inputs[i], w, h, w, size_t{w} * h, 0, want[i]);
  }
  // Sized before the threads start: each caller writes to its own element and the outer vector
  // does not move.
  std::vector<Bytes> got(4);
  {
    // Leaving this scope joins the callers, so got is complete before it is compared.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < 4; ++i)
      callers.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) ASSERT_TRUE(h264::nv12_to_rgba(inputs[i], w, h, w, h, got[i]));
      });
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

}  // namespace
