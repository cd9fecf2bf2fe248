/*
 * Estimates how far a masked region has moved since a reference picture, and how wide a safety
 * margin an ageing mask needs. Pictures are reduced to a grid of 8x8 pixel averages.
 * MotionTracker::set_reference must come first: it stores that grid with the mask sampled onto it,
 * and track then compares later pictures of the same size against it, smoothing the shift from
 * call to call. motion_margin keeps no state and works from the numbers passed in.
 */
#include "media/bgeffect/motion.hpp"

#include <algorithm>
#include <cmath>

namespace bgeffect::motion {
namespace {

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// As a float 2147483647 becomes 2147483648, so the test must be >= to catch the first value that
// does not fit.
int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483647.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return int32_t(r);
}

// Largest value within two cells along one axis, cut at the grid edges.
void spread(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint32_t gw, uint32_t gh, bool across) {
  out.resize(in.size());
  for (uint32_t y = 0; y < gh; ++y)
    for (uint32_t x = 0; x < gw; ++x) {
      uint32_t p = across ? x : y, n = across ? gw : gh;
      uint8_t m = 0;
      // The test on p avoids unsigned wrap-around in the first two cells.
      for (uint32_t q = p < 2 ? 0 : p - 2; q <= std::min(p + 2, n - 1); ++q)
        m = std::max(m, in[across ? uint64_t(y) * gw + q : uint64_t(q) * gw + x]);
      out[uint64_t(y) * gw + x] = m;
    }
}

}  // namespace

void LumaGrid::build(std::span<const uint8_t> luma, uint32_t w, uint32_t h) {
  // Rounds up so a partial last column or row still gets a cell: a width of 1283 gives 161 cells,
  // the last one 3 pixels wide.
  width = (w + 7) / 8, height = (h + 7) / 8;
  uint64_t n = uint64_t(width) * height;
  cells.assign(n, 0);
  if (luma.size() < uint64_t(w) * h) return;
  sums.assign(n, 0);
  counts.assign(n, 0);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = luma.data() + uint64_t(y) * w;
    uint64_t base = uint64_t(y / 8) * width;
    for (uint32_t x = 0; x < w; ++x) {
      sums[base + x / 8] += row[x];
      counts[base + x / 8] += 1;
    }
  }
  // Dividing by the real pixel count keeps partial edge cells from coming out too dark.
  for (uint64_t i = 0; i < n; ++i) cells[i] = counts[i] ? uint8_t(sums[i] / counts[i]) : 0;
}

void MotionTracker::set_reference(std::span<const uint8_t> luma, uint32_t w, uint32_t h, std::span<const float> mask,
                                  uint32_t mw, uint32_t mh) {
  // The smoothed shift was measured against the old reference and means nothing for a new one.
  shift_x = shift_y = 0.0f;
  amount = 0.0f;
  change_valid = false;
  frame_width = w, frame_height = h;
  if (mw == 0 || mh == 0 || mask.size() < uint64_t(mw) * mh || w < 8 || h < 8) {
    reference.reset();
    return;
  }
  // Moving the old reference out reuses its buffers and leaves the member empty unless a usable
  // mask is found below.
  Reference ref = reference ? std::move(*reference) : Reference{};
  reference.reset();
  ref.grid.build(luma, w, h);
  uint32_t gw = ref.grid.width, gh = ref.grid.height;
  ref.mask.resize(uint64_t(gw) * gh);
  uint32_t x0 = gw, y0 = gh, x1 = 0, y1 = 0;
  for (uint32_t gy = 0; gy < gh; ++gy)
    for (uint32_t gx = 0; gx < gw; ++gx) {
      uint64_t mx = std::min<uint64_t>(uint64_t(gx) * mw / gw, mw - 1);
      uint64_t my = std::min<uint64_t>(uint64_t(gy) * mh / gh, mh - 1);
      float v = mask[my * mw + mx];
      // clamp01 lets NaN through, and converting NaN to an integer is undefined.
      v = std::isnan(v) ? 0.0f : clamp01(v);
      uint8_t b = uint8_t(v * 255.0f);
      ref.mask[uint64_t(gy) * gw + gx] = b;
      // Grows a half-open box around cells at 128 or above; x1 still being 0 afterwards means
      // there were none, and no reference is kept.
      if (b >= 128) x0 = std::min(x0, gx), y0 = std::min(y0, gy), x1 = std::max(x1, gx + 1), y1 = std::max(y1, gy + 1);
    }
  if (x1 == 0) return;
  ref.box_x0 = x0, ref.box_y0 = y0, ref.box_x1 = x1, ref.box_y1 = y1;
  reference = std::move(ref);
}

std::pair<int32_t, int32_t> MotionTracker::track(std::span<const uint8_t> luma, uint32_t w, uint32_t h) {
  amount = 0.0f;
  change_valid = false;
  // This exit returns no movement but leaves the smoothed shift as it was.
  if (!reference || luma.size() < uint64_t(w) * h || w != frame_width || h != frame_height) return {0, 0};
  const Reference& ref = *reference;
  current.build(luma, w, h);
  if (current.width != ref.grid.width || current.height != ref.grid.height) return {0, 0};
  const uint32_t gw = ref.grid.width, gh = ref.grid.height;
  const uint64_t n = uint64_t(gw) * gh;
  const uint8_t* cur = current.cells.data();
  const uint8_t* old = ref.grid.cells.data();

  // The median change over cells with little mask serves as the overall brightness offset. If
  // exposure lifts the background by 10, a cell going from 100 to 110 counts as unchanged. With
  // fewer than 32 such cells the offset stays 0.
  diffs.clear();
  for (uint64_t i = 0; i < n; ++i)
    if (ref.mask[i] < 64) diffs.push_back(int16_t(int(cur[i]) - int(old[i])));
  int offset = 0;
  if (diffs.size() >= 32) {
    auto mid = diffs.begin() + diffs.size() / 2;
    std::nth_element(diffs.begin(), mid, diffs.end());
    offset = *mid;
  }
  auto delta = [&](uint64_t i) { return float(std::abs(int(cur[i]) - int(old[i]) - offset)); };
  raw_change.resize(n);
  // A difference up to 6 counts as noise and 18 or more as full change; 12 gives 127.
  for (uint64_t i = 0; i < n; ++i) raw_change[i] = uint8_t(clamp01((delta(i) - 6.0f) / 12.0f) * 255.0f);
  std::vector<uint8_t> rows;
  // Rows first, then columns, so each cell ends up with the largest change in the 5x5 square
  // around it.
  spread(raw_change, rows, gw, gh, true);
  spread(rows, change, gw, gh, false);
  change_valid = true;

  weights.assign(n, 0.0f);
  float wsum = 0.0f, asum = 0.0f;
  for (uint32_t y = ref.box_y0; y < ref.box_y1; ++y)
    for (uint32_t x = ref.box_x0; x < ref.box_x1; ++x) {
      uint64_t i = uint64_t(y) * gw + x;
      float a = float(ref.mask[i]) / 255.0f;
      // Changed cells count in proportion to their mask value, so the search below follows the
      // masked region rather than the background. A difference of 18 under a full mask weighs 0.5.
      weights[i] = clamp01((delta(i) - 6.0f) / 24.0f) * a;
      wsum += weights[i];
      asum += a;
    }
  amount = wsum / std::max(asum, 1.0f);

  // With too little change to match on, the shift eases back to zero by 60% a call: 10, 4, 1.6.
  if (amount < 0.015f) {
    shift_x = shift_x + (0.0f - shift_x) * 0.6f;
    shift_y = shift_y + (0.0f - shift_y) * 0.6f;
  } else {
    std::vector<float> cost(13 * 13);
    int best_dx = 0, best_dy = 0;
    float best = 0.0f;
    bool have = false;
    // Tries each displacement up to 6 cells (48 pixels) either way and sums the weighted
    // differences between the old cells and the current ones at the displaced place, clamped to
    // the grid.
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        float c = 0.0f;
        for (uint32_t y = ref.box_y0; y < ref.box_y1; ++y) {
          int64_t yy = std::clamp<int64_t>(int64_t(y) + dy, 0, gh - 1);
          for (uint32_t x = ref.box_x0; x < ref.box_x1; ++x) {
            uint64_t i = uint64_t(y) * gw + x;
            if (!(weights[i] > 0.0f)) continue;
            int64_t xx = std::clamp<int64_t>(int64_t(x) + dx, 0, gw - 1);
            c += weights[i] * float(std::abs(int(old[i]) + offset - int(cur[uint64_t(yy) * gw + uint64_t(xx)])));
          }
        }
        cost[(dy + 6) * 13 + (dx + 6)] = c;
        int dist = std::abs(dx) + std::abs(dy), best_dist = std::abs(best_dx) + std::abs(best_dy);
        // On equal cost the shorter displacement wins; otherwise a flat picture would report the
        // first corner scanned, -6, -6.
        if (!have || c < best || (c == best && dist < best_dist)) {
          best = c, best_dx = dx, best_dy = dy;
          have = true;
        }
      }
    // Fits a parabola through the best cost and its two neighbours to find the minimum between
    // cells. Costs of 30, 10 and 20 give 10 / 60, about 0.17 cells towards the cheaper side. A
    // nearly flat curve gives 0 and avoids dividing by almost nothing.
    auto fraction = [&](float b, float c) {
      float curv = b - 2.0f * best + c;
      if (curv <= 0.000001f) return 0.0f;
      return std::clamp((b - c) / (2.0f * curv), -0.5f, 0.5f);
    };
    float fx = 0.0f, fy = 0.0f;
    // At the rim of the search one neighbour does not exist, and its index would fall in another
    // row or outside the table.
    if (best_dx != -6 && best_dx != 6)
      fx = fraction(cost[(best_dy + 6) * 13 + best_dx + 5], cost[(best_dy + 6) * 13 + best_dx + 7]);
    if (best_dy != -6 && best_dy != 6)
      fy = fraction(cost[(best_dy + 5) * 13 + best_dx + 6], cost[(best_dy + 7) * 13 + best_dx + 6]);
    float mx = (float(best_dx) + fx) * 8.0f, my = (float(best_dy) + fy) * 8.0f;
    shift_x = (mx - shift_x) * 0.6f + shift_x;
    shift_y = (my - shift_y) * 0.6f + shift_y;
  }
  // Shifts under one pixel are reported as 0, while the stored value keeps its fraction for the
  // next call.
  auto out = [](float v) { return std::fabs(v) < 1.0f ? 0 : to_i32(v); };
  return {out(shift_x), out(shift_y)};
}

}  // namespace bgeffect::motion

namespace bgeffect {

namespace {
uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  float r = std::round(v);
  return r >= 4294967295.0f ? 0xFFFFFFFFu : uint32_t(r);
}
}  // namespace

// Lag counts the frames by which the mask's age exceeds one interval. At 33.3 ms per frame an age
// of 99.9 ms is a lag of 2; with growth 4, cap 20 and width 1920 the scale is 2, so m is min(16,
// 40) = 16.
MotionMargins motion_margin(int32_t shift_x, int32_t shift_y, int32_t motion_x, int32_t motion_y, float activity,
                            float mask_age, float frame_interval, float growth, float cap, uint32_t frame_width) {
  float m = 0.0f;
  if (std::isfinite(mask_age) && std::isfinite(frame_interval) && growth > 0.0f && cap > 0.0f) {
    float interval = frame_interval > 1.0f ? frame_interval : 33.3f;
    float lag = (mask_age - interval) / interval;
    if (lag > 0.15f) {
      float scale = float(frame_width) / 960.0f;
      m = float(to_u32(std::min(growth * lag * scale, cap * scale)));
    }
  }
  MotionMargins r;
  r.shift_x = shift_x, r.shift_y = shift_y;
  float e = (std::isnan(activity) ? 0.0f : std::clamp(activity, 0.0f, 1.0f)) * m;
  if (e < 0.5f) return r;
  float len = std::sqrt(float(motion_x) * float(motion_x) + float(motion_y) * float(motion_y));
  // Too short a motion gives no dependable direction, so all four sides get the same margin.
  if (len < 2.0f) {
    r.margin_left = r.margin_right = r.margin_up = r.margin_down = to_u32(e);
    return r;
  }
  // Sides facing the motion get more, the others 30%. For e = 16 and motion (30, -40), right gets
  // 12, up 14, and left and down 5 each.
  uint32_t base = to_u32(0.3f * e);
  uint32_t sx = to_u32((0.7f * std::fabs(float(motion_x)) / len + 0.3f) * e);
  uint32_t sy = to_u32((0.7f * std::fabs(float(motion_y)) / len + 0.3f) * e);
  r.margin_left = motion_x < 0 ? sx : base;
  r.margin_right = motion_x > 0 ? sx : base;
  r.margin_up = motion_y < 0 ? sy : base;
  r.margin_down = motion_y > 0 ? sy : base;
  return r;
}

}  // namespace bgeffect
