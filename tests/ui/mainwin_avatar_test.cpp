// The avatar primitives: coverage, clipping at the picture's edges, and loops
// limited to the picture giving the same result as walking the whole range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gui/avatar.hpp"

namespace {

using avatar::AvatarCanvas;

// The buffer holds three bytes per pixel, row after row with no padding. v fills each channel
// alike, so a grey background makes stray writes visible.
AvatarCanvas canvas(uint32_t w, uint32_t h, uint8_t v = 0) {
  AvatarCanvas c;
  c.width = w;
  c.height = h;
  c.pixels.assign(size_t(w) * h * 3, v);
  return c;
}
// No bounds check: x and y must lie inside the picture. The pointer stays valid only while the
// canvas lives and its pixels are not resized.
const uint8_t* px(const AvatarCanvas& c, uint32_t x, uint32_t y) { return &c.pixels[(size_t(y) * c.width + x) * 3]; }

// The same ellipse walked over every pixel of its unclipped range, skipping outside ones.
AvatarCanvas reference_ellipse(uint32_t w, uint32_t h, float cx, float cy, float rx, float ry, uint32_t col) {
  AvatarCanvas c = canvas(w, h);
  // The edge slope follows the smaller radius, held at 1 or more: radii 40 and 60 give 1.6 / 40 =
  // 0.04.
  float s = 1.6f / std::max(std::min(rx, ry), 1.0f);
  for (int i = int(std::floor(cy - ry - 1)); i <= int(std::ceil(cy + ry + 1)); ++i) {
    for (int j = int(std::floor(cx - rx - 1)); j <= int(std::ceil(cx + rx + 1)); ++j) {
      // This has to come before the index is computed, because a negative i or j cast to size_t
      // would become a huge offset.
      if (i < 0 || j < 0 || i >= int(h) || j >= int(w)) continue;
      // Coverage is sampled at the pixel's centre, hence the half, in units where the outline lies
      // at distance 1.
      float dx = (j + 0.5f - cx) / rx, dy = (i + 0.5f - cy) / ry;
      float a = avatar::coverage(dx, dy, s);
      if (a <= 0) continue;
      uint8_t* p = &c.pixels[(size_t(i) * w + size_t(j)) * 3];
      for (int k = 0; k < 3; ++k) {
        // Channel k comes from bits 8k upwards, so 0x3366cc is stored as cc, 66, 33. The cast
        // below truncates, and the test compares bytes exactly, so rounding here instead would
        // break the match.
        float v = p[k] + (float((col >> (8 * k)) & 0xff) - p[k]) * a;
        p[k] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return c;
}

TEST(Avatar, CoverageIsHalfOnTheOutlineAndFadesOverAboutEightTenthsOfAPixel) {
  float s = 1.6f / 10;
  EXPECT_FLOAT_EQ(avatar::coverage(1, 0, s), 0.5f);
  EXPECT_FLOAT_EQ(avatar::coverage(0, 0, s), 1.0f);
  // Radius 10: the band from coverage 1 to 0 is about 0.8 pixel wide.
  float inner = 1 - 0.04f, outer = 1 + 0.04f;
  // At radius 10 an offset of 0.04 is 0.4 pixel, one half of the band on each side of the outline.
  EXPECT_NEAR(avatar::coverage(inner, 0, s), 1.0f, 0.02f);
  EXPECT_NEAR(avatar::coverage(outer, 0, s), 0.0f, 0.02f);
}

TEST(Avatar, EllipsesClipAtTheEdgesAndMatchTheFullWalk) {
  // One ellipse lies fully inside, one crosses the left and top edges, one the right and bottom
  // edges, one is far above the picture and one covers all of it.
  struct Case {
    float cx, cy, rx, ry;
  } cases[] = {{320, 180, 40, 60}, {-5, 10, 30, 20}, {630, 350, 25, 25}, {100, -1e9f, 5, 5}, {10, 10, 1e6f, 1e6f}};
  for (const auto& c : cases) {
    AvatarCanvas got = canvas(640, 360);
    avatar::fill_ellipse(got, c.cx, c.cy, c.rx, c.ry, 0x3366cc);
    // The reference would walk about two million rows and columns for the radius of 1e6. Near -1e9
    // floats are 64 apart, so a radius of 5 vanishes in its range. These two cases only check the
    // buffer's size.
    if (c.rx < 1e5f && c.cy > -1e8f) {
      EXPECT_EQ(got.pixels, reference_ellipse(640, 360, c.cx, c.cy, c.rx, c.ry, 0x3366cc).pixels) << c.cx;
    }
    EXPECT_EQ(got.pixels.size(), 640u * 360 * 3) << "nothing written outside";
  }
  AvatarCanvas zero = canvas(640, 360, 7);
  avatar::fill_ellipse(zero, 100, 100, 0, 10, 0xffffff);
  avatar::fill_ellipse(zero, 100, 100, 10, -1, 0xffffff);
  EXPECT_EQ(zero.pixels, canvas(640, 360, 7).pixels) << "a radius of 0 or less draws nothing";
}

TEST(Avatar, RectanglesIncludeBothEndsAndBlendingIsExact) {
  AvatarCanvas c = canvas(8, 8);
  // The start 1.2 goes down to 1 and the end 2.2 up to 3, so three rows and columns are expected.
  avatar::fill_rect(c, 1.2f, 1.2f, 2.2f, 2.2f, 0x0000ff);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      bool in = x >= 1 && x <= 3 && y >= 1 && y <= 3;
      EXPECT_EQ(px(c, x, y)[0], in ? 255 : 0) << x << "," << y;
    }
  }
  avatar::fill_rect(c, -100, -100, 1e9f, 1e9f, 0x102030);
  EXPECT_EQ(px(c, 7, 7)[2], 0x10);
  // Over itself a colour stays; full coverage sets it exactly.
  AvatarCanvas same = canvas(40, 40, 0);
  avatar::fill_rect(same, 0, 0, 39, 39, 0x808080);
  // Blending a colour with itself adds a difference of zero, whatever the coverage.
  avatar::fill_ellipse(same, 20, 20, 10, 10, 0x808080);
  EXPECT_EQ(px(same, 20, 20)[0], 0x80);
  EXPECT_EQ(px(same, 25, 21)[1], 0x80);
}

TEST(Avatar, TheUpperHalfEllipseSitsOnTheMiddleColumnAndStopsAtItsCentre) {
  AvatarCanvas c = canvas(640, 360);
  // The picture's middle column is 320 and the centre row 200, so row 190 is lit and row 202 stays
  // black.
  avatar::fill_centered_ellipse(c, 200, 50, 40, 0xffffff);
  EXPECT_EQ(px(c, 320, 190)[0], 255);
  EXPECT_EQ(px(c, 320, 202)[0], 0) << "rows below the centre are not drawn";
  EXPECT_EQ(px(c, 200, 190)[0], 0);
  AvatarCanvas tiny = canvas(640, 360);
  // With both radii 0, up to four pixels next to the centre may still be drawn.
  avatar::fill_centered_ellipse(tiny, 100, 0, 0, 0xffffff);
  size_t touched = 0;
  for (uint32_t y = 0; y < 360; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      if (px(tiny, x, y)[0]) {
        ++touched;
        EXPECT_LE(std::abs(int(x) - 320), 1);
        EXPECT_LE(std::abs(int(y) - 100), 1);
      }
    }
  }
  EXPECT_LE(touched, 4u);
}

}  // namespace
