/*
 * Paints flat colours and soft-edged ellipses straight into an RGB byte canvas. Both ellipse
 * functions hand a bounding box to soft, which clips it to the picture, asks coverage how much of
 * each pixel to paint, and blends the colour by that share. Rectangles skip the blending and
 * overwrite their pixels. Nothing is drawn when the pixel vector is shorter than width x height x
 * 3.
 */
#include "gui/avatar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace avatar {

namespace {

// Floor or ceiling, then saturated to 32 bits (not a number: 0).
int32_t to_index(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to int32_t is
  // undefined.
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

void blend(AvatarCanvas& c, int64_t x, int64_t y, uint32_t colour, float a) {
  uint8_t* p = &c.pixels[(size_t(y) * c.width + size_t(x)) * 3];
  for (int ch = 0; ch < 3; ++ch) {
    float col = float((colour >> (8 * ch)) & 0xff);
    float v = float(p[ch]) + (col - float(p[ch])) * a;
    p[ch] = uint8_t(std::clamp(v, 0.0f, 255.0f));
  }
}

// The loops keep only rows and columns inside the picture: the result is the
// same as visiting the whole range and skipping, without walking a huge range.
struct Range {
  int64_t from, to;  // both included
};
Range clip(int32_t a, int32_t b, uint32_t size) {
  // A size of 0 gives to = -1, so the loops run zero times.
  return {std::max<int64_t>(a, 0), std::min<int64_t>(b, int64_t(size) - 1)};
}

void soft(AvatarCanvas& c, float cx, float cy, float rx, float ry, float dxr, float dyr, int32_t y0, int32_t y1,
          int32_t x0, int32_t x1, uint32_t colour) {
  if (c.pixels.size() < size_t(c.width) * c.height * 3) return;
  float m = std::isnan(ry) ? rx : std::min(rx, ry);
  // On a circle of more than a few pixels the edge fades over about 0.8 pixel: a radius of 80
  // gives s = 0.02, and coverage falls from 1 to 0 while the squared distance goes from 0.99 to
  // 1.01.
  float s = 1.6f / std::max(m, 1.0f);
  Range rows = clip(y0, y1, c.height), cols = clip(x0, x1, c.width);
  for (int64_t i = rows.from; i <= rows.to; ++i) {
    for (int64_t j = cols.from; j <= cols.to; ++j) {
      float dx = (float(j) + 0.5f - cx) / dxr;
      float dy = (float(i) + 0.5f - cy) / dyr;
      float a = coverage(dx, dy, s);
      if (a > 0) blend(c, j, i, colour, a);
    }
  }
}

}  // namespace

float coverage(float dx, float dy, float s) { return std::clamp((1.0f - (dx * dx + dy * dy)) / s + 0.5f, 0.0f, 1.0f); }

void fill_ellipse(AvatarCanvas& c, float cx, float cy, float rx, float ry, uint32_t colour) {
  // Written as a negation so that NaN radii are rejected together with zero and negative ones.
  if (!(rx > 0) || !(ry > 0)) return;
  soft(c, cx, cy, rx, ry, rx, ry, to_index(std::floor(double(cy) - ry - 1)), to_index(std::ceil(double(cy) + ry + 1)),
       to_index(std::floor(double(cx) - rx - 1)), to_index(std::ceil(double(cx) + rx + 1)), colour);
}

void fill_rect(AvatarCanvas& c, float left, float top, float right, float bottom, uint32_t colour) {
  if (c.pixels.size() < size_t(c.width) * c.height * 3) return;
  Range rows = clip(to_index(std::floor(double(top))), to_index(std::ceil(double(bottom))), c.height);
  Range cols = clip(to_index(std::floor(double(left))), to_index(std::ceil(double(right))), c.width);
  for (int64_t i = rows.from; i <= rows.to; ++i) {
    for (int64_t j = cols.from; j <= cols.to; ++j) {
      uint8_t* p = &c.pixels[(size_t(i) * c.width + size_t(j)) * 3];
      p[0] = uint8_t(colour);
      p[1] = uint8_t(colour >> 8);
      p[2] = uint8_t(colour >> 16);
    }
  }
}

void fill_centered_ellipse(AvatarCanvas& c, float cy, float rx, float ry, uint32_t colour) {
  const float cx = 320;
  // Ending the rows at ceil(cy) cuts off the lower half; the 0.001 minimum keeps zero or negative
  // radii from becoming divisors in soft.
  soft(c, cx, cy, rx, ry, std::max(rx, 0.001f), std::max(ry, 0.001f), to_index(std::floor(double(cy) - ry - 1)),
       to_index(std::ceil(double(cy))), to_index(std::floor(double(cx) - rx - 1)),
       to_index(std::ceil(double(cx) + rx + 1)), colour);
}

}  // namespace avatar
