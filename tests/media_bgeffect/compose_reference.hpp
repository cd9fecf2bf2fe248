// The compositing and mask refinement formulas written out pixel by pixel in
// their documented order, as slow references for the row-wise kernels.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/bgeffect/tuning.hpp"

namespace literal {
namespace {

using bgeffect::Tuning;
using bgeffect::compose::nv12_size;

template <class T>
T clampv(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Positions outside the line repeat its first or last sample. n must be at least 1.
inline int64_t clamp_index(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Rises from 0 to 1 with flat ends, and 0.5 stays 0.5. The order of the factors is part of the
// reference, since results are compared bit by bit.
float smoothstep(float t) {
  t = clamp01(t);
  return (3.0f - 2.0f * t) * t * t;
}

// Gives 0 up to kante_von and 1 from kante_bis on; the two must differ, as their distance is the
// divisor.
float edge_curve(float v, const Tuning& t) { return smoothstep((v - t.kante_von) / (t.kante_bis - t.kante_von)); }

// Rounds to nearest, so 0.5 gives 128. The limits are applied before the cast because converting a
// float outside the byte's range is undefined.
uint8_t to_byte(float v) {
  float b = v * 255.0f + 0.5f;
  b = b < 0.0f ? 0.0f : (b > 255.0f ? 255.0f : b);
  return uint8_t(b);
}

// Camera colour of an NV12 sample, 0..1 per channel when clamped.
void colour(float Y, float U, float V, float* rgb) {
  // Video range: luma 16 is black and 235 comes out close to 1. Nothing is clamped here, so 255
  // gives about 1.09, and the guide picture keeps such values.
  float yy = (Y - 16.0f) * 1.164f;
  float u = U - 128.0f, v = V - 128.0f;
  rgb[0] = (v * 1.596f + yy) / 255.0f;
  rgb[1] = ((u * -0.392f + yy) + v * -0.813f) / 255.0f;
  rgb[2] = (u * 2.017f + yy) / 255.0f;
}



// Between the steps luma, u and v hold colours already multiplied by the weight, and weight holds
// the weight itself. All four are blurred alike and divided only at the end. The buffers are
// refilled on each call, so nothing carries over from one picture to the next.
struct RefBlur {
  std::vector<float> luma, u, v, weight, scratch;
  void background(std::span<const uint8_t> camera, std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                  float strength, std::vector<uint8_t>& out);
};

// Samples sit at pixel centres. Going from 2 to 4 columns, target column 1 reads at 1.5 * 0.5 -
// 0.5 = 0.25, a quarter of the way from column 0 to 1; column 0 would read at -0.25 and is held at
// 0.
void ref_resize_bilinear(std::span<const float> src, uint32_t sw, uint32_t sh, std::span<float> dst, uint32_t dw,
                     uint32_t dh) {
  if (sw == 0 || sh == 0 || src.size() < uint64_t(sw) * sh || dst.size() < uint64_t(dw) * dh) return;
  float sx = float(sw) / float(dw), sy = float(sh) / float(dh);
  for (uint32_t y = 0; y < dh; ++y) {
    float fy = std::clamp((float(y) + 0.5f) * sy - 0.5f, 0.0f, float(sh - 1));
    auto y0 = uint32_t(fy);
    // On the last row both neighbours are the same row, which avoids reading past the source.
    uint32_t y1 = std::min(y0 + 1, sh - 1);
    float ay = fy - float(y0);
    const float* r0 = src.data() + uint64_t(y0) * sw;
    const float* r1 = src.data() + uint64_t(y1) * sw;
    for (uint32_t x = 0; x < dw; ++x) {
      float fx = std::clamp((float(x) + 0.5f) * sx - 0.5f, 0.0f, float(sw - 1));
      auto x0 = uint32_t(fx);
      uint32_t x1 = std::min(x0 + 1, sw - 1);
      float ax = fx - float(x0);
      dst[uint64_t(y) * dw + x] =
          (ax * r1[x1] + (1.0f - ax) * r1[x0]) * ay + (r0[x1] * ax + r0[x0] * (1.0f - ax)) * (1.0f - ay);
    }
  }
}

// Steadies the raw mask over time. The camera colour is averaged per mask cell and compared with
// the remembered colour; where little changed, the mask follows the new value slowly and leans
// towards its last decision. The state in stab, decision, prev_colour and prev carries over, so
// frames must come in order. The returned span views mk.prev and lasts only until that is resized.
std::span<const float> ref_stabilize(bgeffect::compose::Mask& mk, std::span<const float> raw, uint32_t mw, uint32_t mh,
                                       std::span<const uint8_t> camera, uint32_t w, uint32_t h,
                                       const Tuning& t) {
  uint64_t cells = uint64_t(mw) * mh;
  // Without a usable picture the raw mask is passed on unfiltered, and the temporal state is left
  // as it was.
  if (mh == 0 || mw == 0 || w < 2 || h < 2 || raw.size() < cells || camera.size() < nv12_size(w, h)) {
    mk.prev.assign(raw.begin(), raw.begin() + std::min<uint64_t>(raw.size(), cells));
    return mk.prev;
  }
  std::vector<uint32_t> sy(cells, 0), ny(cells, 0), su(cells, 0), sv(cells, 0), nuv(cells, 0);
  std::vector<uint32_t> cx(w);
  // Each column belongs to exactly one cell: with 1280 columns and 256 cells, column 1279 gives
  // 1279 * 256 / 1280 = 255. The product is taken in 64 bits so that it cannot overflow.
  for (uint32_t i = 0; i < w; ++i) cx[i] = std::min<uint32_t>(uint32_t(uint64_t(i) * mw / w), mw - 1);
  for (uint32_t j = 0; j < h; ++j) {
    uint64_t row = std::min<uint64_t>(uint64_t(j) * mh / h, mh - 1) * mw;
    const uint8_t* Y = camera.data() + uint64_t(j) * w;
    for (uint32_t i = 0; i < w; ++i) {
      sy[row + cx[i]] += Y[i];
      ny[row + cx[i]] += 1;
    }
  }
  const uint8_t* C = camera.data() + uint64_t(w) * h;
  for (uint32_t c = 0; c < h / 2; ++c) {
    // A chroma pair counts for the cell of its top left luma pixel, hence the doubled row and
    // column.
    uint64_t row = std::min<uint64_t>(uint64_t(2 * c) * mh / h, mh - 1) * mw;
    for (uint32_t k = 0; k < w / 2; ++k) {
      uint64_t cell = row + cx[2 * k];
      su[cell] += C[uint64_t(c) * w + 2 * k];
      sv[cell] += C[uint64_t(c) * w + 2 * k + 1];
      nuv[cell] += 1;
    }
  }
  mk.cur_colour.resize(cells * 3);
  for (uint64_t i = 0; i < cells; ++i) {
    // A mask finer than the picture leaves cells without samples; the test avoids a division by
    // zero.
    float yy = ny[i] ? (float(sy[i]) / float(ny[i]) - 16.0f) * 1.164f : 0.0f;
    float u = nuv[i] ? float(su[i]) / float(nuv[i]) - 128.0f : 0.0f;
    float v = nuv[i] ? float(sv[i]) / float(nuv[i]) - 128.0f : 0.0f;
    mk.cur_colour[3 * i] = clamp01((v * 1.596f + yy) / 255.0f);
    mk.cur_colour[3 * i + 1] = clamp01(((u * -0.392f + yy) + v * -0.813f) / 255.0f);
    mk.cur_colour[3 * i + 2] = clamp01((u * 2.017f + yy) / 255.0f);
  }
  // On the first frame, or after the mask size changes, there is nothing to compare with: the raw
  // mask becomes the state and is returned unsmoothed.
  if (mk.stab.size() != cells || mk.prev_colour.size() != cells * 3 || mk.prev.size() != cells) {
    mk.stab.assign(raw.begin(), raw.begin() + cells);
    mk.decision.resize(cells);
    for (uint64_t i = 0; i < cells; ++i) mk.decision[i] = edge_curve(raw[i], t);
    mk.prev_colour = mk.cur_colour;
    mk.prev.assign(raw.begin(), raw.begin() + cells);
    return mk.prev;
  }
  // The largest colour change in the 3 x 3 cells around each cell, found along rows first and then
  // along columns. The row pass must be complete before the second one, which also reads the row
  // below.
  mk.colour_change.resize(cells);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) {
      float m = 0.0f;
      for (uint32_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, mw - 1); ++xx) {
        uint64_t c = uint64_t(y) * mw + xx;
        for (int ch = 0; ch < 3; ++ch) m = std::max(m, std::fabs(mk.cur_colour[3 * c + ch] - mk.prev_colour[3 * c + ch]));
      }
      mk.colour_change[uint64_t(y) * mw + x] = m;
    }
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) {
      float m = 0.0f;
      for (uint32_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, mh - 1); ++yy)
        m = std::max(m, mk.colour_change[uint64_t(yy) * mw + x]);
      uint64_t i = uint64_t(y) * mw + x;
      // The old decision is read here, before it is replaced further down.
      float o = raw[i], P = mk.stab[i], D = mk.decision[i];
      // The share of the new value taken at rest. A certain raw value (0 or 1) gets the full
      // glaettung_ruhe, an undecided 0.5 only 0.4 of it, so doubtful cells move more slowly.
      float Q = ((std::fabs((o + o) - 1.0f)) * 0.6f + 0.4f) * t.glaettung_ruhe;
      float mv = smoothstep((m - t.bewegung_von) / (t.bewegung_bis - t.bewegung_von));
      // With no motion the step is Q of the distance; at full motion the factor is 1 and the new
      // value is taken over at once.
      mk.stab[i] = (o - P) * ((1.0f - Q) * mv + Q) + P;
      // Pushes the value towards the last decision: up by hysterese for 1, down for 0, not at all
      // for 0.5, and less the more the cell moves. The result goes to prev and not to stab, so the
      // push is not added to itself frame after frame.
      float o2 = clamp01(mk.stab[i] + ((D + D) - 1.0f) * ((1.0f - mv) * t.hysterese));
      mk.decision[i] = edge_curve(o2, t);
      mk.prev[i] = o2;
    }
  // The remembered colour goes half the way to the new one, so a sudden change of 0.4 that then
  // stays still counts as 0.2 on the next frame and 0.1 after that.
  for (uint64_t i = 0; i < cells * 3; ++i)
    mk.prev_colour[i] = (mk.cur_colour[i] - mk.prev_colour[i]) * 0.5f + mk.prev_colour[i];
  return mk.prev;
}

// Brings the small mask to camera size along the picture's edges. The stabilised mask is enlarged
// to a working size, and near the person's outline each pixel becomes an average of its
// surroundings weighted by distance and colour likeness. The edge curve then gives mk.fine, and
// mk.fine gives the alpha bytes. Unusable input leaves the mask untouched.
void ref_update_guided(bgeffect::compose::Mask& mk, std::span<const float> raw, uint32_t mw, uint32_t mh, std::span<const uint8_t> camera,
                         uint32_t w, uint32_t h, const Tuning& t) {
  uint64_t cells = uint64_t(mw) * mh, n = uint64_t(w) * h;
  if (raw.size() < cells || mw == 0 || mh == 0 || w < 2 || h < 2) return;
  if (camera.size() < nv12_size(w, h)) return;  // the plain temporal filter is not referenced here
  ref_stabilize(mk, raw, mw, mh, camera, w, h, t);
  if (mk.prev.size() != cells) return;

  // The working picture is at most 640 wide and keeps the proportions: 700 x 394 becomes 640 x
  // 360, since 394 * 640 / 700 is about 360.2.
  uint32_t R = std::min<uint32_t>(w, 640);
  auto H = uint32_t(std::max(2.0f, std::round((float(h) * float(R)) / float(w))));
  uint64_t wn = uint64_t(R) * H;
  mk.guide.resize(wn * 3);
  const uint8_t* C = camera.data() + n;
  float scx = float(w) / float(R), scy = float(h) / float(H);
  for (uint32_t y = 0; y < H; ++y) {
    uint32_t sy = std::min(uint32_t((float(y) + 0.5f) * scy), h - 1);
    for (uint32_t x = 0; x < R; ++x) {
      uint32_t sx = std::min(uint32_t((float(x) + 0.5f) * scx), w - 1);
      // With an odd width the last luma column has no chroma pair of its own and takes the last
      // one there is.
      uint64_t cp = uint64_t(sy / 2) * w + 2 * std::min(sx / 2, w / 2 - 1);
      colour(camera[uint64_t(sy) * w + sx], C[cp], C[cp + 1], &mk.guide[(uint64_t(y) * R + x) * 3]);
    }
  }
  mk.up.resize(wn);
  ref_resize_bilinear(mk.prev, mw, mh, mk.up, R, H);

  // Minimum and maximum over 7 cells of the row, then over 7 rows of those.
  auto spread = [&](const float* lo_in, const float* hi_in, std::vector<float>& lo_out, std::vector<float>& hi_out,
                    bool across) {
    lo_out.resize(cells);
    hi_out.resize(cells);
    for (uint32_t y = 0; y < mh; ++y)
      for (uint32_t x = 0; x < mw; ++x) {
        uint32_t p = across ? x : y, n = across ? mw : mh;
        // Both start values lie outside 0..1, so the first cell visited replaces them.
        float lo = 2.0f, hi = -2.0f;
        for (uint32_t q = p < 3 ? 0 : p - 3; q <= std::min(p + 3, n - 1); ++q) {
          uint64_t i = across ? uint64_t(y) * mw + q : uint64_t(q) * mw + x;
          lo = std::min(lo, lo_in[i]);
          hi = std::max(hi, hi_in[i]);
        }
        lo_out[uint64_t(y) * mw + x] = lo;
        hi_out[uint64_t(y) * mw + x] = hi;
      }
  };
  spread(mk.prev.data(), mk.prev.data(), mk.row_min, mk.row_max, true);
  std::vector<float> lo, hi;
  spread(mk.row_min.data(), mk.row_max.data(), lo, hi, false);
  mk.edge.resize(cells);
  // A cell needs the costly filter only if its 7 x 7 surroundings vary and reach into the range of
  // the edge curve. Where all are above kante_bis or all below kante_von, the curve would give 1
  // or 0 anyway.
  for (uint64_t i = 0; i < cells; ++i)
    mk.edge[i] = (hi[i] - lo[i] > 0.001f && lo[i] < t.kante_bis && hi[i] > t.kante_von) ? 1 : 0;

  // The five taps per axis lie 1.1 mask cells apart. At 640 pixels for 256 cells that is 2.75
  // pixels, and rounding half away from zero gives -6, -3, 0, 3 and 6.
  float ox = (float(R) * 1.1f) / float(mw), oy = (float(H) * 1.1f) / float(mh);
  std::array<int32_t, 5> dx{}, dy{};
  for (int i = 0; i < 5; ++i) {
    float fx = i == 0 ? -2.0f * ox : i == 1 ? -ox : i == 2 ? 0.0f * ox : i == 3 ? ox : ox + ox;
    float fy = i == 0 ? -2.0f * oy : i == 1 ? -oy : i == 2 ? 0.0f * oy : i == 3 ? oy : oy + oy;
    dx[i] = int32_t(std::round(fx));
    dy[i] = int32_t(std::round(fy));
  }
  std::vector<float> T(1025);
  // Entry i holds the colour weight for a squared distance of i / 2048.
  for (int i = 0; i < 1024; ++i) T[i] = std::exp(((float(i) * 0.5f) * (-1.0f / 1024.0f)) * 34.72222f);
  T[1024] = 2.8851304e-8f;
  auto spatial = [](int j, int k) {
    // Squared tap distance. With offsets of -2 to 2 it can be 0, 1, 2, 4, 5 or 8, so the default
    // stands for the four corners.
    int d = (k - 2) * (k - 2) + (j - 2) * (j - 2);
    switch (d) {
      case 0: return 1.0f;
      case 1: return 0.800737381f;
      case 2: return 0.641180396f;
      case 4: return 0.411112279f;
      case 5: return 0.329192966f;
      default: return 0.169013306f;
    }
  };
  mk.fine.resize(wn);
  for (uint32_t y = 0; y < H; ++y) {
    uint64_t cy = std::min<uint64_t>(uint64_t(y) * mh / H, mh - 1);
    for (uint32_t x = 0; x < R; ++x) {
      uint64_t cxx = std::min<uint64_t>(uint64_t(x) * mw / R, mw - 1);
      uint64_t p = uint64_t(y) * R + x;
      float val;
      if (!mk.edge[cy * mw + cxx]) {
        val = mk.up[p];
      } else {
        const float* c = &mk.guide[p * 3];
        float s = 0.0f, nn = 0.0f;
        for (int j = 0; j < 5; ++j) {
          int64_t qy = std::clamp<int64_t>(int64_t(y) + dy[j], 0, int64_t(H) - 1);
          for (int k = 0; k < 5; ++k) {
            int64_t qx = std::clamp<int64_t>(int64_t(x) + dx[k], 0, int64_t(R) - 1);
            uint64_t q = uint64_t(qy) * R + uint64_t(qx);
            const float* g = &mk.guide[q * 3];
            float dr = g[0] - c[0], dg = g[1] - c[1], db = g[2] - c[2];
            float d = dr * dr + dg * dg + db * db;
            // Colours too far apart do not count. The limit also keeps the table index below 0.5 *
            // 2048 = 1024, and the negated form skips a NaN as well.
            if (!(d < 0.5f)) continue;
            float wgt = spatial(j, k) * T[uint32_t(d * 2048.0f)];
            s += mk.up[q] * wgt;
            nn += wgt;
          }
        }
        // The centre tap has distance 0 in both senses and adds a weight of 1, so for ordinary
        // values the sum is well above the lower bound.
        val = s / std::max(nn, 0.00001f);
      }
      mk.fine[p] = edge_curve(val, t);
    }
  }
  mk.alpha.resize(n);
  // Up to 640 wide the working picture already has the camera's size, and resampling it would be
  // wasted work.
  if (w > 640 || H != h) {
    std::vector<float> full(n);
    ref_resize_bilinear(mk.fine, R, H, full, w, h);
    for (uint64_t i = 0; i < n; ++i) mk.alpha[i] = to_byte(clamp01(full[i]));
  } else {
    for (uint64_t i = 0; i < n; ++i) mk.alpha[i] = to_byte(mk.fine[i]);
  }
}

// One box pass along rows (step 1, count n per line, lines apart by `line`) or columns.
void box_pass(const float* in, float* out, uint32_t n, uint32_t lines, uint64_t step, uint64_t line, int32_t J,
              float inv) {
  // The sum slides along the line: one sample enters, one leaves. For 1, 2, 3, 4 with J = 1 it
  // starts at 1 + 1 + 2 = 4, then adds 3 and drops the repeated 1 to reach 6. Rounding errors
  // travel along with the sum, so the order of adding and subtracting matters. Input and output
  // must be separate buffers, as samples already passed are read again.
  for (uint32_t l = 0; l < lines; ++l) {
    const float* s = in + l * line;
    float* d = out + l * line;
    auto at = [&](int64_t i) { return s[uint64_t(clamp_index(i, n)) * step]; };
    float sum = 0.0f;
    for (int32_t k = -J; k <= J; ++k) sum += at(k);
    d[0] = inv * sum;
    for (int64_t i = 1; i < n; ++i) {
      sum = sum + at(i + J) - at(i - 1 - J);
      d[uint64_t(i) * step] = inv * sum;
    }
  }
}

void ref_blend(std::span<const uint8_t> camera, std::span<const uint8_t> background, std::span<const uint8_t> alpha,
           uint32_t w, uint32_t h, float wrap, std::vector<uint8_t>& out) {
  uint64_t size = nv12_size(w, h), n = uint64_t(w) * h;
  out.resize(size);
  // With too little input the camera picture is passed through as far as it reaches.
  if (alpha.size() < n || camera.size() < size || background.size() < size) {
    out.assign(camera.begin(), camera.begin() + std::min<uint64_t>(camera.size(), size));
    return;
  }
  std::array<uint32_t, 256> L{};
  for (int a = 0; a < 256; ++a) {
    float l = float(a) / 255.0f;
    // The light fringe: how much background is laid over the mix, in 256ths. It is 0 at alpha 0
    // and 255 and strongest halfway, where a wrap of 0.5 gives 128.
    float v = std::round(((4.0f * l) * (1.0f - l)) * wrap * 256.0f);
    L[a] = uint32_t(clampv(v, 0.0f, 256.0f));
  }
  // First the normal mix, then the fringe. Camera 200 over background 100 at alpha 128 gives 150,
  // and with a fringe of 128 that becomes 125.
  auto mix = [&](uint32_t c, uint32_t b, uint32_t a) {
    uint32_t f = (c * a + b * (255 - a) + 127) / 255;
    return uint8_t((f * (256 - L[a]) + b * L[a]) / 256);
  };
  for (uint64_t i = 0; i < n; ++i) out[i] = mix(camera[i], background[i], alpha[i]);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 2; ++k) {
      const uint8_t* a0 = alpha.data() + uint64_t(2 * r) * w + 2 * k;
      const uint8_t* a1 = a0 + w;
      // The rounded mean of the four alphas a chroma pair covers: 255, 255, 0, 0 gives 128.
      uint32_t a = (uint32_t(a0[0]) + a0[1] + a1[0] + a1[1] + 2) / 4;
      uint64_t o = n + uint64_t(r) * w + 2 * k;
      out[o] = mix(camera[o], background[o], a);
      out[o + 1] = mix(camera[o + 1], background[o + 1], a);
    }
}

// Blurs the background without the person bleeding into it. The picture is shrunk to a quarter
// with person pixels weighted down, blurred together with its weights, then enlarged and divided
// by the blurred weight.
void RefBlur::background(std::span<const uint8_t> camera, std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                      float strength, std::vector<uint8_t>& out) {
  out.resize(nv12_size(w, h));
  // At least 8 pixels each way give a small picture of 2 x 2, which the radius limits below need:
  // their upper bound must not fall under 1.
  if (w < 8 || h < 8 || alpha.size() < uint64_t(w) * h || camera.size() < nv12_size(w, h)) return;
  uint32_t bw = w / 4, bh = h / 4;
  uint64_t nb = uint64_t(bw) * bh;
  for (auto* p : {&luma, &u, &v, &weight, &scratch}) p->resize(nb);
  const uint8_t* C = camera.data() + uint64_t(w) * h;
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      uint32_t A = 0, SY = 0, SU = 0, SV = 0;
      for (uint32_t y = 4 * by; y < 4 * by + 4; ++y)
        for (uint32_t x = 4 * bx; x < 4 * bx + 4; ++x) {
          A += alpha[uint64_t(y) * w + x];
          SY += camera[uint64_t(y) * w + x];
        }
      for (uint32_t r = 2 * by; r < 2 * by + 2; ++r)
        for (uint32_t k = 2 * bx; k < 2 * bx + 2; ++k) {
          SU += C[uint64_t(r) * w + 2 * k];
          SV += C[uint64_t(r) * w + 2 * k + 1];
        }
      // 4080 is 16 * 255, so g is 1 for a block of pure background and 0 for one fully inside the
      // person. Squaring turns a half-covered block into 0.25, and the floor leaves something to
      // divide by deep inside the person.
      float g = float(A) / -4080.0f + 1.0f;
      float wgt = std::max(g * g, 0.002f);
      uint64_t i = uint64_t(by) * bw + bx;
      luma[i] = float(SY) * 0.0625f * wgt;
      u[i] = float(SU) * 0.25f * wgt;
      v[i] = float(SV) * 0.25f * wgt;
      weight[i] = wgt;
    }
  // The blur size in pixels of the small picture. At 1280 wide and strength 0.02 it is 6.4, k
  // becomes 13 and J is 6, so the window again spans 13 samples.
  float I = std::max((strength * float(w)) * 0.25f, 0.5f);
  float k = std::max(std::round(std::sqrt(((12.0f * I) * I) / 3.0f + 1.0f)), 1.0f);
  auto J = int32_t(std::min<uint64_t>(uint64_t(k), 1u << 30) / 2);
  // The radius stays within half the shorter side, however strong the blur.
  J = std::clamp<int32_t>(J, 1, int32_t(std::min(bw, bh) / 2));
  float inv = 1.0f / float(2 * J + 1);
  // Three box passes each way come close to a Gaussian. The second call swaps count and step to
  // run down the columns and puts the result back in place.
  for (auto* p : {&luma, &u, &v, &weight})
    for (int round = 0; round < 3; ++round) {
      box_pass(p->data(), scratch.data(), bw, bh, 1, bw, J, inv);
      box_pass(scratch.data(), p->data(), bh, bw, bw, 1, J, inv);
    }
  auto taps = [](float pos, uint32_t n, uint32_t& i0, uint32_t& i1, float& a) {
    float f = clampv(pos, 0.0f, float(n - 1));
    i0 = uint32_t(f);
    i1 = std::min(i0 + 1, n - 1);
    a = f - float(i0);
  };
  auto bil = [&](const std::vector<float>& P, uint32_t x0, uint32_t x1, float ax, uint32_t y0, uint32_t y1,
                 float ay) {
    const float* r0 = P.data() + uint64_t(y0) * bw;
    const float* r1 = P.data() + uint64_t(y1) * bw;
    return (r1[x1] * ax + r1[x0] * (1.0f - ax)) * ay + (r0[x1] * ax + r0[x0] * (1.0f - ax)) * (1.0f - ay);
  };
  // Cuts off the fraction, unlike to_byte, which rounds.
  auto byte = [](float val) { return uint8_t(clampv(val, 0.0f, 255.0f)); };
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t y0, y1;
    float ay;
    taps((float(y) + 0.5f) * 0.25f - 0.5f, bh, y0, y1, ay);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t x0, x1;
      float ax;
      taps((float(x) + 0.5f) * 0.25f - 0.5f, bw, x0, x1, ax);
      // Dividing by the blurred weight undoes the weighting: equal shares of 200 at weight 1 and
      // 50 at weight 0.002 give about 199.7, so the person hardly shows.
      float wt = std::max(bil(weight, x0, x1, ax, y0, y1, ay), 0.0001f);
      out[uint64_t(y) * w + x] = byte(bil(luma, x0, x1, ax, y0, y1, ay) / wt);
    }
  }
  uint8_t* oc = out.data() + uint64_t(w) * h;
  for (uint32_t r = 0; r < h / 2; ++r) {
    uint32_t y0, y1;
    float ay;
    // Chroma has half the camera's resolution, so its step into the small picture is 0.5 where
    // luma uses 0.25.
    taps((float(r) + 0.5f) * 0.5f - 0.5f, bh, y0, y1, ay);
    for (uint32_t kk = 0; kk < w / 2; ++kk) {
      uint32_t x0, x1;
      float ax;
      taps((float(kk) + 0.5f) * 0.5f - 0.5f, bw, x0, x1, ax);
      float wt = std::max(bil(weight, x0, x1, ax, y0, y1, ay), 0.0001f);
      oc[uint64_t(r) * w + 2 * kk] = byte(bil(u, x0, x1, ax, y0, y1, ay) / wt);
      oc[uint64_t(r) * w + 2 * kk + 1] = byte(bil(v, x0, x1, ax, y0, y1, ay) / wt);
    }
  }
}


}  // namespace
}  // namespace literal
