/*
 * Turns a small raw person mask and an NV12 camera picture into an 8-bit alpha plane at camera
 * size. Mask::update_guided first calls stabilize, which steadies the mask over time by the colour
 * change of each cell and leaves the result in prev; refine_body then upsamples prev to a working
 * picture at most 640 wide, filters it along colour edges and writes alpha. The Mask object
 * carries stab, decision, prev_colour and prev from frame to frame, so frames must be given in
 * order. Both stages exist in a plain and an AVX2 build, chosen at run time.
 */
#include "media/bgeffect/mask.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/wide.hpp"

namespace bgeffect::compose {
namespace {

// Clamps as two selects, each comparison always made, so that loops of them widen.
float clamp01(float v) {
  v = v < 0.0f ? 0.0f : v;
  return v > 1.0f ? 1.0f : v;
}

// Eases from 0 to 1 with flat ends; 0.25 gives (3 - 0.5) * 0.0625 = 0.15625, and 0.5 stays 0.5.
float smoothstep(float t) {
  t = clamp01(t);
  return (3.0f - 2.0f * t) * t * t;
}

// Values up to kante_von become 0 and values from kante_bis on become 1, so kante_bis must be
// larger than kante_von.
float edge_curve(float v, const Tuning& t) { return smoothstep((v - t.kante_von) / (t.kante_bis - t.kante_von)); }

// Adding 0.5 before the cut rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. The limits
// come before the cast because converting an out-of-range float to uint8_t is undefined.
uint8_t to_byte(float v) {
  float b = v * 255.0f + 0.5f;
  b = b < 0.0f ? 0.0f : b;
  b = b > 255.0f ? 255.0f : b;
  return uint8_t(b);
}

}  // namespace

namespace {

// The two source columns an output column is mixed from; ax is the share of x1, and x0 gets the
// rest.
struct ColTap {
  uint32_t x0, x1;
  float ax;
};

// Bilinear resampling row by row: dest(y) gives the row to write, done(y, row)
// takes it. Source rows are interpolated along x once and mixed per output row:
// (src[y1][x1]·ax + src[y1][x0]·(1 − ax))·ay + (src[y0][x1]·ax + src[y0][x0]·(1 − ax))·(1 − ay).
template <class Dest, class Done>
[[gnu::always_inline]] inline void resize_rows(const float* src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                               std::vector<ColTap>& cols, std::vector<float>& buf, Dest dest,
                                               Done done) {
  float sx = float(sw) / float(dw), sy = float(sh) / float(dh);
  cols.resize(dw);
  for (uint32_t x = 0; x < dw; ++x) {
    // Pixel centres are aligned, not corners. Going from 4 to 8 columns, x = 1 gives 1.5 * 0.5 -
    // 0.5 = 0.25, so column 0 weighs 0.75 and column 1 weighs 0.25. The clamp makes the border
    // repeat the outermost column.
    float fx = std::clamp((float(x) + 0.5f) * sx - 0.5f, 0.0f, float(sw - 1));
    auto x0 = uint32_t(fx);
    cols[x] = {x0, std::min(x0 + 1, sw - 1), fx - float(x0)};
  }
  buf.resize(uint64_t(2) * dw);
  RowPair rows;
  rows.data[0] = buf.data();
  rows.data[1] = buf.data() + dw;
  const ColTap* c = cols.data();
  auto fill = [&](uint32_t y, float* d) {
    const float* r = src + uint64_t(y) * sw;
    for (uint32_t x = 0; x < dw; ++x) d[x] = r[c[x].x1] * c[x].ax + r[c[x].x0] * (1.0f - c[x].ax);
  };
  for (uint32_t y = 0; y < dh; ++y) {
    float fy = std::clamp((float(y) + 0.5f) * sy - 0.5f, 0.0f, float(sh - 1));
    auto y0 = uint32_t(fy);
    uint32_t y1 = std::min(y0 + 1, sh - 1);
    const float ay = fy - float(y0), ny = 1.0f - ay;
    const float* h0 = rows.get(y0, y1, fill);
    const float* h1 = rows.get(y1, y0, fill);
    float* d = dest(y);
    for (uint32_t x = 0; x < dw; ++x) d[x] = h1[x] * ay + h0[x] * ny;
    done(y, d);
  }
}

}  // namespace

void resize_bilinear(std::span<const float> src, uint32_t sw, uint32_t sh, std::span<float> dst, uint32_t dw,
                     uint32_t dh) {
  // On an empty source or a span that is too short, dst keeps its old contents.
  if (sw == 0 || sh == 0 || src.size() < uint64_t(sw) * sh || dst.size() < uint64_t(dw) * dh) return;
  std::vector<ColTap> cols;
  std::vector<float> buf;
  resize_rows(
      src.data(), sw, sh, dw, dh, cols, buf, [&](uint32_t y) { return dst.data() + uint64_t(y) * dw; },
      [](uint32_t, const float*) {});
}

namespace {

// Lanes of the joint bilateral filter: neighbouring working pixels side by
// side, each lane the same sequence of operations as one pixel alone (a tap
// a lane skips adds zero, which leaves its sums unchanged).
#pragma GCC diagnostic ignored "-Wpsabi"
using v4f = float __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));
using v4i = int32_t __attribute__((vector_size(16)));
using v8i = int32_t __attribute__((vector_size(32)));

template <class V>
constexpr uint32_t kLanes = sizeof(V) / sizeof(float);
template <class V>
using IntLanes = std::conditional_t<kLanes<V> == 8, v8i, v4i>;

// Goes through memcpy because p may point at any float, while dereferencing a vector pointer would
// require the vector's alignment.
template <class V>
[[gnu::always_inline]] inline V lanes_at(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each weight is about 0.8007 raised to the squared distance from the centre in tap steps: one
// step gives 0.8007, a diagonal step 0.6412, a corner 0.1690. They do not add up to 1, since the
// filter divides by the sum of the weights used.
constexpr float kSpatialTaps[5][5] = {{0.169013306f, 0.329192966f, 0.411112279f, 0.329192966f, 0.169013306f},
                                      {0.329192966f, 0.641180396f, 0.800737381f, 0.641180396f, 0.329192966f},
                                      {0.411112279f, 0.800737381f, 1.0f, 0.800737381f, 0.411112279f},
                                      {0.329192966f, 0.641180396f, 0.800737381f, 0.641180396f, 0.329192966f},
                                      {0.169013306f, 0.329192966f, 0.411112279f, 0.329192966f, 0.169013306f}};

// The filtered value of the pixels x .. x + lanes - 1 of the row starting at
// `row`; qy holds the starts of the five tap rows.
template <class V>
[[gnu::always_inline]] inline V bilateral_lanes(const float* G0, const float* G1, const float* G2, const float* up,
                                                uint64_t row, uint32_t x, const uint64_t* qy, const int32_t* dx,
                                                const float* T) {
  using I = IntLanes<V>;
  constexpr uint32_t L = kLanes<V>;
  const uint64_t p = row + x;
  const V c0 = lanes_at<V>(G0 + p), c1 = lanes_at<V>(G1 + p), c2 = lanes_at<V>(G2 + p);
  const V zero = {};
  V sum = zero, nn = zero;
  for (int j = 0; j < 5; ++j)
    for (int k = 0; k < 5; ++k) {
      // No column is clamped here, so the caller must make sure that x + dx[k] up to x + L - 1 +
      // dx[k] stays inside the row for each tap.
      const uint64_t q = qy[j] + uint64_t(int64_t(x) + dx[k]);
      const V dr = lanes_at<V>(G0 + q) - c0, dg = lanes_at<V>(G1 + q) - c1, db = lanes_at<V>(G2 + q) - c2;
      const V d = dr * dr + dg * dg + db * db;
      // The comparison yields all bits set or none per lane, which the selects below use as a
      // mask. Lanes at a distance of 0.5 or more take table index 0, so the lookup stays in
      // bounds, and their weight is then dropped.
      const I in = d < 0.5f;
      I idx = __builtin_convertvector(d * 2048.0f, I);
      idx = in ? idx : I{};
      V tv;
      for (uint32_t i = 0; i < L; ++i) tv[i] = T[idx[i]];
      const V wgt = kSpatialTaps[j][k] * tv;
      sum = sum + (in ? lanes_at<V>(up + q) * wgt : zero);
      nn = nn + (in ? wgt : zero);
    }
  const V floor = zero + 0.00001f;
  return sum / (nn < floor ? floor : nn);
}

// Steps after the stabiliser: the working picture's colours, the upsampled
// mask, the edge cells, the joint bilateral filter on them, the edge curve and
// the alpha at the camera size. Row-wise loops that the compiler widens.
template <class V>
[[gnu::always_inline]] inline void refine_body(Mask& m, uint32_t mw, uint32_t mh, const uint8_t* camera, uint32_t w,
                                               uint32_t h, const Tuning& t) {
  const uint64_t cells = uint64_t(mw) * mh, n = uint64_t(w) * h;
  // The working picture keeps the camera's aspect ratio: 1920 x 1080 becomes 640 x 360. A camera
  // up to 640 wide is worked on at its own width.
  uint32_t R = std::min<uint32_t>(w, 640);
  auto H = uint32_t(std::max(2.0f, std::round((float(h) * float(R)) / float(w))));
  uint64_t wn = uint64_t(R) * H;
  m.guide.resize(wn * 3);
  float* G0 = m.guide.data();
  float* G1 = G0 + wn;
  float* G2 = G1 + wn;
  const uint8_t* C = camera + n;
  float scx = float(w) / float(R), scy = float(h) / float(H);
  std::vector<uint32_t> sxs(R), cps(R);
  for (uint32_t x = 0; x < R; ++x) {
    // Takes the camera pixel nearest to the centre of the working pixel. At 1280 wide the scale is
    // 2, so x = 0, 1, 2 read luma columns 1, 3, 5 and chroma pairs starting at bytes 0, 2, 4. The
    // inner limit on the pair index matters for odd widths, whose last column has no pair of its
    // own.
    sxs[x] = std::min(uint32_t((float(x) + 0.5f) * scx), w - 1);
    cps[x] = 2 * std::min(sxs[x] / 2, w / 2 - 1);
  }
  // The usual sizes read the camera row at every pixel or every second one.
  bool same = true, half = true;
  for (uint32_t x = 0; x < R; ++x) {
    same = same && sxs[x] == x && cps[x] == (x & ~1u);
    half = half && sxs[x] == 2 * x + 1 && cps[x] == 2 * x;
  }
  std::vector<float> yb(R), ub(R), vb(R);
  for (uint32_t y = 0; y < H; ++y) {
    uint32_t sy = std::min(uint32_t((float(y) + 0.5f) * scy), h - 1);
    const uint8_t* Y = camera + uint64_t(sy) * w;
    // Despite its name, this row holds both chroma values interleaved, U at even bytes and V at
    // odd ones. One such row serves two luma rows.
    const uint8_t* Cr = C + uint64_t(sy / 2) * w;
    if (same) {
      for (uint32_t x = 0; x < R; ++x) yb[x] = Y[x];
      for (uint32_t x = 0; x < R; ++x) ub[x] = Cr[x & ~1u], vb[x] = Cr[x | 1u];
    } else if (half) {
      for (uint32_t x = 0; x < R; ++x) yb[x] = Y[2 * x + 1], ub[x] = Cr[2 * x], vb[x] = Cr[2 * x + 1];
    } else {
      for (uint32_t x = 0; x < R; ++x) {
        yb[x] = Y[sxs[x]];
        ub[x] = Cr[cps[x]];
        vb[x] = Cr[cps[x] + 1];
      }
    }
    const uint64_t o = uint64_t(y) * R;
    float* __restrict g0 = G0 + o;
    float* __restrict g1 = G1 + o;
    float* __restrict g2 = G2 + o;
    const float* __restrict ys = yb.data();
    const float* __restrict us = ub.data();
    const float* __restrict vs = vb.data();
    for (uint32_t x = 0; x < R; ++x) {
      // BT.601 limited-range conversion to red, green and blue, where luma 16 is black and 235 is
      // about white. The results are not clamped, so strong colours may lie a little outside 0 to
      // 1; they serve only for colour distances.
      float yy = (ys[x] - 16.0f) * 1.164f;
      float u = us[x] - 128.0f, v = vs[x] - 128.0f;
      g0[x] = (v * 1.596f + yy) / 255.0f;
      g1[x] = ((u * -0.392f + yy) + v * -0.813f) / 255.0f;
      g2[x] = (u * 2.017f + yy) / 255.0f;
    }
  }
  m.up.resize(wn);
  std::vector<ColTap> cols;
  std::vector<float> rowbuf;
  resize_rows(
      m.prev.data(), mw, mh, R, H, cols, rowbuf, [&](uint32_t y) { return m.up.data() + uint64_t(y) * R; },
      [](uint32_t, const float*) {});

  // Minimum and maximum over 7 cells of the row, then over 7 rows of those.
  m.row_min.resize(cells);
  m.row_max.resize(cells);
  for (uint32_t y = 0; y < mh; ++y) {
    const float* p = m.prev.data() + uint64_t(y) * mw;
    float* lo = m.row_min.data() + uint64_t(y) * mw;
    float* hi = m.row_max.data() + uint64_t(y) * mw;
    for (uint32_t x = 0; x < mw; ++x) {
      // The start values lie beyond 0 to 1, so the first cell within that range replaces both.
      float l = 2.0f, u = -2.0f;
      for (uint32_t q = x < 3 ? 0 : x - 3; q <= std::min(x + 3, mw - 1); ++q) {
        l = std::min(l, p[q]);
        u = std::max(u, p[q]);
      }
      lo[x] = l;
      hi[x] = u;
    }
  }
  // Marks the cells where filtering can matter: their 7 x 7 neighbourhood varies and reaches into
  // the span between kante_von and kante_bis. A neighbourhood wholly at or below kante_von, or
  // wholly at or above kante_bis, ends as 0 or 1 after the edge curve anyway, and averaging would
  // not change that.
  m.edge.resize(cells);
  std::vector<float> lo(mw), hi(mw);
  for (uint32_t y = 0; y < mh; ++y) {
    std::fill(lo.begin(), lo.end(), 2.0f);
    std::fill(hi.begin(), hi.end(), -2.0f);
    for (uint32_t q = y < 3 ? 0 : y - 3; q <= std::min(y + 3, mh - 1); ++q) {
      const float* a = m.row_min.data() + uint64_t(q) * mw;
      const float* b = m.row_max.data() + uint64_t(q) * mw;
      for (uint32_t x = 0; x < mw; ++x) {
        lo[x] = std::min(lo[x], a[x]);
        hi[x] = std::max(hi[x], b[x]);
      }
    }
    uint8_t* e = m.edge.data() + uint64_t(y) * mw;
    for (uint32_t x = 0; x < mw; ++x)
      e[x] = (hi[x] - lo[x] > 0.001f && lo[x] < t.kante_bis && hi[x] > t.kante_von) ? 1 : 0;
  }

  // Taps stand about 1.1 mask cells apart, measured in working pixels. For 640 pixels over 256
  // cells the spacing is 2.75, and rounding gives the offsets -6, -3, 0, 3, 6.
  float ox = (float(R) * 1.1f) / float(mw), oy = (float(H) * 1.1f) / float(mh);
  std::array<int32_t, 5> dx{}, dy{};
  for (int i = 0; i < 5; ++i) {
    float fx = i == 0 ? -2.0f * ox : i == 1 ? -ox : i == 2 ? 0.0f * ox : i == 3 ? ox : ox + ox;
    float fy = i == 0 ? -2.0f * oy : i == 1 ? -oy : i == 2 ? 0.0f * oy : i == 3 ? oy : oy + oy;
    dx[i] = int32_t(std::round(fx));
    dy[i] = int32_t(std::round(fy));
  }
  // Colour weight by squared distance d, stored in steps of 1/2048 as exp(-34.72222 * d). For d =
  // 0.02 the index is 40 and the weight about 0.51, so a moderate colour difference already halves
  // a tap.
  std::array<float, 1025> T;
  for (int i = 0; i < 1024; ++i) T[i] = std::exp(((float(i) * 0.5f) * (-1.0f / 1024.0f)) * 34.72222f);
  T[1024] = 2.8851304e-8f;
  // Columns of the taps, clamped to the working picture, and each column's mask cell.
  std::vector<uint32_t> qx(uint64_t(5) * R), cellx(R);
  for (uint32_t x = 0; x < R; ++x) {
    for (int k = 0; k < 5; ++k) qx[uint64_t(k) * R + x] = uint32_t(std::clamp<int64_t>(int64_t(x) + dx[k], 0, int64_t(R) - 1));
    cellx[x] = uint32_t(std::min<uint64_t>(uint64_t(x) * mw / R, mw - 1));
  }
  m.fine.resize(wn);
  const float lo_edge = t.kante_von, span = t.kante_bis - t.kante_von;
  // Pixels whose taps all lie inside the row go through the lanes together.
  const int64_t first = -int64_t(std::min(dx[0], 0)), last = int64_t(R) - 1 - std::max(dx[4], 0);
  constexpr uint32_t L = kLanes<V>;
  for (uint32_t y = 0; y < H; ++y) {
    uint64_t cy = std::min<uint64_t>(uint64_t(y) * mh / H, mh - 1);
    const uint8_t* erow = m.edge.data() + cy * mw;
    uint64_t qy[5];
    // Rows beyond the top or bottom repeat the border row, so this clamp serves both the lanes and
    // single.
    for (int j = 0; j < 5; ++j) qy[j] = uint64_t(std::clamp<int64_t>(int64_t(y) + dy[j], 0, int64_t(H) - 1)) * R;
    float* f = m.fine.data() + uint64_t(y) * R;
    const uint64_t o = uint64_t(y) * R;
    const float* uprow = m.up.data() + o;
    // The same filter for one pixel, with the taps in the same order as in bilateral_lanes. Change
    // the two together, or pixels near the left and right borders will differ from the rest of the
    // row.
    auto single = [&](uint32_t x) {
      const float c0 = G0[o + x], c1 = G1[o + x], c2 = G2[o + x];
      float sum = 0.0f, nn = 0.0f;
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 5; ++k) {
          uint64_t q = qy[j] + qx[uint64_t(k) * R + x];
          float dr = G0[q] - c0, dg = G1[q] - c1, db = G2[q] - c2;
          float d = dr * dr + dg * dg + db * db;
          if (!(d < 0.5f)) continue;
          float wgt = kSpatialTaps[j][k] * T[uint32_t(d * 2048.0f)];
          sum += m.up[q] * wgt;
          nn += wgt;
        }
      f[x] = sum / std::max(nn, 0.00001f);
    };
    uint32_t x = 0;
    while (x < R) {
      // A block without an edge cell just copies the upsampled mask, which spares the 25 taps per
      // pixel over flat areas.
      bool any = false;
      const uint32_t end = std::min<uint32_t>(x + L, R);
      for (uint32_t i = x; i < end; ++i) any |= erow[cellx[i]] != 0;
      if (!any) {
        for (uint32_t i = x; i < end; ++i) f[i] = uprow[i];
      } else if (int64_t(x) >= first && int64_t(x) + L - 1 <= last) {
        V val = bilateral_lanes<V>(G0, G1, G2, m.up.data(), o, x, qy, dx.data(), T.data());
        // The lanes compute the whole block, but pixels outside edge cells still take the
        // upsampled value, so the result does not depend on how the row is split into blocks.
        for (uint32_t i = 0; i < L; ++i) f[x + i] = erow[cellx[x + i]] ? val[i] : uprow[x + i];
      } else {
        for (uint32_t i = x; i < end; ++i) {
          if (erow[cellx[i]])
            single(i);
          else
            f[i] = uprow[i];
        }
      }
      x = end;
    }
    // The edge curve of the row.
    for (uint32_t i = 0; i < R; ++i) {
      float v = (f[i] - lo_edge) / span;
      v = v < 0.0f ? 0.0f : v;
      v = v > 1.0f ? 1.0f : v;
      f[i] = (3.0f - 2.0f * v) * v * v;
    }
  }
  m.alpha.resize(n);
  if (w > 640 || H != h) {
    // One row buffer is enough: resize_rows hands each finished row to the second callback, which
    // turns it into bytes before the next row overwrites it.
    std::vector<float> row(w);
    resize_rows(
        m.fine.data(), R, H, w, h, cols, rowbuf, [&](uint32_t) { return row.data(); },
        [&](uint32_t y, const float* r) {
          uint8_t* a = m.alpha.data() + uint64_t(y) * w;
          for (uint32_t x = 0; x < w; ++x) a[x] = to_byte(clamp01(r[x]));
        });
  } else {
    uint8_t* a = m.alpha.data();
    const float* fine = m.fine.data();
    for (uint64_t i = 0; i < n; ++i) a[i] = to_byte(fine[i]);
  }
}

void refine_plain(Mask& m, uint32_t mw, uint32_t mh, const uint8_t* camera, uint32_t w, uint32_t h,
                  const Tuning& t) {
  refine_body<v4f>(m, mw, mh, camera, w, h, t);
}
// The shared body is force-inlined, so it is compiled here with AVX2 instructions and eight lanes.
// It must run only on a processor that has them, which is why callers ask use_avx2 first.
[[gnu::target("avx2")]] void refine_avx2(Mask& m, uint32_t mw, uint32_t mh, const uint8_t* camera, uint32_t w,
                                         uint32_t h, const Tuning& t) {
  refine_body<v8f>(m, mw, mh, camera, w, h, t);
}

}  // namespace

namespace {

[[gnu::always_inline]] inline void stabilize_body(Mask& m, const float* raw, uint32_t mw, uint32_t mh,
                                                  const uint8_t* camera, uint32_t w, uint32_t h, const Tuning& t) {
  const uint64_t cells = uint64_t(mw) * mh;
  // Sums and sample counts per mask cell, for luma and chroma separately. When the mask is finer
  // than the picture, some cells receive no sample and keep a count of 0.
  std::vector<uint32_t> sy(cells, 0), ny(cells, 0), su(cells, 0), sv(cells, 0), nuv(cells, 0);
  std::vector<uint32_t> cx(w), acc(w);
  // Maps camera columns to mask cells: with 1280 columns and 256 cells, columns 0 to 4 fall into
  // cell 0 and 5 to 9 into cell 1.
  for (uint32_t i = 0; i < w; ++i) cx[i] = std::min<uint32_t>(uint32_t(uint64_t(i) * mw / w), mw - 1);
  // The rows of one cell row are added column by column first, then each column into its cell.
  auto cell_row = [&](uint64_t j, uint64_t rows) { return std::min<uint64_t>(j * mh / rows, mh - 1); };
  for (uint32_t j = 0; j < h;) {
    uint64_t cr = cell_row(j, h);
    uint32_t end = j;
    std::fill(acc.begin(), acc.end(), 0u);
    for (; end < h && cell_row(end, h) == cr; ++end) {
      const uint8_t* Y = camera + uint64_t(end) * w;
      for (uint32_t i = 0; i < w; ++i) acc[i] += Y[i];
    }
    const uint64_t row = cr * mw;
    for (uint32_t i = 0; i < w; ++i) {
      sy[row + cx[i]] += acc[i];
      // Each column contributes one sample per camera row gathered in acc, hence the row count and
      // not 1.
      ny[row + cx[i]] += end - j;
    }
    j = end;
  }
  const uint8_t* C = camera + uint64_t(w) * h;
  const uint32_t pairs = w / 2;
  for (uint32_t c = 0; c < h / 2;) {
    // Chroma row c lies at luma row 2c, so it is mapped through that row and lands in the same
    // cell row as the luma it belongs to.
    uint64_t cr = cell_row(2 * uint64_t(c), h);
    uint32_t end = c;
    std::fill(acc.begin(), acc.begin() + 2 * pairs, 0u);
    for (; end < h / 2 && cell_row(2 * uint64_t(end), h) == cr; ++end) {
      const uint8_t* row = C + uint64_t(end) * w;
      for (uint32_t i = 0; i < 2 * pairs; ++i) acc[i] += row[i];
    }
    const uint64_t row = cr * mw;
    for (uint32_t k = 0; k < pairs; ++k) {
      uint64_t cell = row + cx[2 * k];
      su[cell] += acc[2 * k];
      sv[cell] += acc[2 * k + 1];
      nuv[cell] += end - c;
    }
    c = end;
  }
  m.cur_colour.resize(cells * 3);
  float* cc = m.cur_colour.data();
  for (uint64_t i = 0; i < cells; ++i) {
    // Divisors of 1 for empty cells keep every lane's division harmless; their value is 0.
    const float dy = ny[i] ? float(ny[i]) : 1.0f, duv = nuv[i] ? float(nuv[i]) : 1.0f;
    const float fy = (float(sy[i]) / dy - 16.0f) * 1.164f;
    const float fu = float(su[i]) / duv - 128.0f, fv = float(sv[i]) / duv - 128.0f;
    const float yy = ny[i] ? fy : 0.0f;
    const float u = nuv[i] ? fu : 0.0f, v = nuv[i] ? fv : 0.0f;
    cc[3 * i] = clamp01((v * 1.596f + yy) / 255.0f);
    cc[3 * i + 1] = clamp01(((u * -0.392f + yy) + v * -0.813f) / 255.0f);
    cc[3 * i + 2] = clamp01((u * 2.017f + yy) / 255.0f);
  }
  // On the first frame, or when the number of cells changes, there is no usable history. The raw
  // mask is then taken over unsmoothed and the present colours become the baseline for the next
  // frame.
  if (m.stab.size() != cells || m.prev_colour.size() != cells * 3 || m.prev.size() != cells) {
    m.stab.assign(raw, raw + cells);
    m.decision.resize(cells);
    for (uint64_t i = 0; i < cells; ++i) m.decision[i] = edge_curve(raw[i], t);
    m.prev_colour = m.cur_colour;
    m.prev.assign(raw, raw + cells);
    return;
  }
  // Colour change: the largest channel change of each cell (all values are at least 0,
  // so the order of the maxima does not matter), over the row neighbours, then the rows.
  std::vector<float> d(cells);
  const float* pc = m.prev_colour.data();
  for (uint64_t i = 0; i < cells; ++i) {
    float a = std::fabs(cc[3 * i] - pc[3 * i]), b = std::fabs(cc[3 * i + 1] - pc[3 * i + 1]),
          c = std::fabs(cc[3 * i + 2] - pc[3 * i + 2]);
    a = a < b ? b : a;
    d[i] = a < c ? c : a;
  }
  m.colour_change.resize(cells);
  for (uint32_t y = 0; y < mh; ++y) {
    const float* r = d.data() + uint64_t(y) * mw;
    float* o = m.colour_change.data() + uint64_t(y) * mw;
    for (uint32_t x = 0; x < mw; ++x) {
      float v = r[x];
      const float l = r[x == 0 ? 0 : x - 1], rr = r[x + 1 < mw ? x + 1 : x];
      v = v < l ? l : v;
      o[x] = v < rr ? rr : v;
    }
  }
  const float bv = t.bewegung_von, bspan = t.bewegung_bis - t.bewegung_von;
  const float kv = t.kante_von, kspan = t.kante_bis - t.kante_von;
  for (uint32_t y = 0; y < mh; ++y) {
    const float* up = m.colour_change.data() + uint64_t(y == 0 ? 0 : y - 1) * mw;
    const float* mid = m.colour_change.data() + uint64_t(y) * mw;
    const float* down = m.colour_change.data() + uint64_t(y + 1 < mh ? y + 1 : y) * mw;
    const uint64_t row = uint64_t(y) * mw;
    for (uint32_t x = 0; x < mw; ++x) {
      float mm = mid[x];
      mm = mm < up[x] ? up[x] : mm;
      mm = mm < down[x] ? down[x] : mm;
      const uint64_t i = row + x;
      float o = raw[i], P = m.stab[i], D = m.decision[i];
      // Share of the new value taken at rest. A clear raw value of 0 or 1 gives the full
      // glaettung_ruhe, an undecided 0.5 only 0.4 of it, so uncertain cells move most slowly.
      float Q = ((std::fabs((o + o) - 1.0f)) * 0.6f + 0.4f) * t.glaettung_ruhe;
      float mv = smoothstep((mm - bv) / bspan);
      // Motion raises the share from Q to 1, so a moving cell follows the raw mask at once. At
      // rest with Q = 0.2, an old value of 0.9 and a raw 0.5 give 0.9 - 0.08 = 0.82.
      float st = (o - P) * ((1.0f - Q) * mv + Q) + P;
      m.stab[i] = st;
      // Pushes the value towards the cell's last decision by up to hysterese, fading out as motion
      // grows, so a resting edge does not flicker. The push goes into prev and not into stab;
      // otherwise it would build up from frame to frame.
      float o2 = clamp01(st + ((D + D) - 1.0f) * ((1.0f - mv) * t.hysterese));
      m.decision[i] = smoothstep((o2 - kv) / kspan);
      m.prev[i] = o2;
    }
  }
  // The reference moves halfway to the present colours, after the change has been measured against
  // it. A lasting jump of 0.4 thus reads as 0.4, then 0.2, then 0.1, and the cell counts as moving
  // for a few frames.
  for (uint64_t i = 0; i < cells * 3; ++i)
    m.prev_colour[i] = (m.cur_colour[i] - m.prev_colour[i]) * 0.5f + m.prev_colour[i];
}

void stabilize_plain(Mask& m, const float* raw, uint32_t mw, uint32_t mh, const uint8_t* camera, uint32_t w,
                     uint32_t h, const Tuning& t) {
  stabilize_body(m, raw, mw, mh, camera, w, h, t);
}
[[gnu::target("avx2")]] void stabilize_avx2(Mask& m, const float* raw, uint32_t mw, uint32_t mh,
                                            const uint8_t* camera, uint32_t w, uint32_t h, const Tuning& t) {
  stabilize_body(m, raw, mw, mh, camera, w, h, t);
}

}  // namespace

// Returns a view of prev, which the next call may overwrite or reallocate. With unusable sizes or
// a short camera picture the raw values pass through unsmoothed, cut to what raw holds, and the
// other history stays as it was.
std::span<const float> Mask::stabilize(std::span<const float> raw, uint32_t mw, uint32_t mh,
                                       std::span<const uint8_t> camera, uint32_t w, uint32_t h,
                                       const Tuning& t) {
  uint64_t cells = uint64_t(mw) * mh;
  if (mh == 0 || mw == 0 || w < 2 || h < 2 || raw.size() < cells || camera.size() < nv12_size(w, h)) {
    prev.assign(raw.begin(), raw.begin() + std::min<uint64_t>(raw.size(), cells));
    return prev;
  }
  (use_avx2() ? stabilize_avx2 : stabilize_plain)(*this, raw.data(), mw, mh, camera.data(), w, h, t);
  return prev;
}

// Updates prev and alpha for one frame. If the mask is too short or a size is unusable, it returns
// with both unchanged, so the alpha of the previous frame remains.
void Mask::update_guided(std::span<const float> raw, uint32_t mw, uint32_t mh, std::span<const uint8_t> camera,
                         uint32_t w, uint32_t h, const Tuning& t) {
  uint64_t cells = uint64_t(mw) * mh, n = uint64_t(w) * h;
  if (raw.size() < cells || mw == 0 || mh == 0 || w < 2 || h < 2) return;
  if (camera.size() < nv12_size(w, h)) {
    // Without a complete camera picture there are no colours to judge motion by, so the size of
    // the change decides. Changes below glaettung_schwelle are damped, larger ones are taken at
    // once. With glaettung_anteil at 0.75, a small step from 0.5 to 0.6 moves prev to 0.525.
    if (prev.size() == cells) {
      for (uint64_t i = 0; i < cells; ++i)
        prev[i] = std::fabs(raw[i] - prev[i]) < t.glaettung_schwelle
                      ? prev[i] + (1.0f - t.glaettung_anteil) * (raw[i] - prev[i])
                      : raw[i];
    } else {
      prev.assign(raw.begin(), raw.begin() + cells);
    }
    std::vector<float> curve(cells), full(n);
    // Here the edge curve is applied at mask size and the result stretched, while refine_body
    // applies it after upsampling and filtering.
    for (uint64_t i = 0; i < cells; ++i) curve[i] = edge_curve(prev[i], t);
    resize_bilinear(curve, mw, mh, full, w, h);
    alpha.resize(n);
    for (uint64_t i = 0; i < n; ++i) alpha[i] = to_byte(full[i]);
    return;
  }
  // This must come first, because the refinement reads the steadied mask from prev.
  stabilize(raw, mw, mh, camera, w, h, t);
  if (prev.size() != cells) return;
  (use_avx2() ? refine_avx2 : refine_plain)(*this, mw, mh, camera.data(), w, h, t);
}

}  // namespace bgeffect::compose
