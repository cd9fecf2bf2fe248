/*
 * Works on NV12 pictures and 8-bit person masks for background effects: it scales pictures, makes
 * the float input of a model, moves and widens a mask, and mixes camera and background through it.
 * Blur::background makes the background from the camera picture itself, and its output has the
 * layout that blend takes as background. The entry points check sizes first, because the helpers
 * in the unnamed namespaces index raw pointers without checks. Working memory sits in objects the
 * caller passes in (ViewScratch, Blur) and is overwritten by each call, so two threads must not
 * share one. The blend and blur loops are compiled twice, plain and for AVX2, and chosen at run
 * time.
 */
#include "media/bgeffect/compose.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "media/bgeffect/wide.hpp"

namespace bgeffect::compose {
namespace {

// Two selects, each comparison always made, so that loops of them widen.
template <class T>
T clampv(T v, T lo, T hi) {
  // A NaN fails both comparisons and comes back unchanged, so a value that may be NaN has to be
  // replaced before the result is cast to an integer.
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

// Out-of-range positions read the nearest edge sample, which is how the filters below extend a
// picture past its border. n must be at least 1.
int64_t clamp_index(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// out[x] = max(e[x .. x + n - 1]) for x < count; e holds count + n - 1 bytes.
// Up to 32 bytes: maxima of shifted rows (spans doubled, then the pieces of n),
// a whole row per step. Longer: prefix and suffix maxima within blocks of n,
// two comparisons per byte for any n.
void window_max(const uint8_t* e, size_t count, size_t n, uint8_t* out, std::vector<uint8_t>& pre,
                std::vector<uint8_t>& suf) {
  if (n == 1) {
    std::copy_n(e, count, out);
    return;
  }
  size_t len = count + n - 1;
  if (n <= 32) {
    // pre holds the maxima over spans of 1, 2, 4, ... bytes in turn; the window
    // is the pieces of n's binary digits laid end to end.
    pre.assign(e, e + len);
    suf.resize(len);
    size_t at = 0;
    bool first = true;
    // For n = 13 (1 + 4 + 8) the pieces start at offsets 0, 1 and 5, so out[x] covers e[x .. x +
    // 12]. The last byte a piece needs is e[count + n - 2], the end of the input, so no piece
    // reads past it.
    for (size_t span = 1; span <= n; span *= 2) {
      if (span > 1) {
        // Raw pointers: byte stores through the vectors could alias their own fields.
        const size_t half = span / 2, m = len - span + 1;
        const uint8_t* src = pre.data();
        uint8_t* dst = suf.data();
        for (size_t x = 0; x < m; ++x) dst[x] = std::max(src[x], src[x + half]);
        // After the swap pre holds maxima over `span` bytes, valid for its first len - span + 1
        // entries; the rest is stale and not read. The piece pointer below must be taken after
        // this swap.
        std::swap(pre, suf);
      }
      if ((n & span) == 0) continue;
      const uint8_t* piece = pre.data() + at;
      if (first)
        std::copy_n(piece, count, out);
      else
        for (size_t x = 0; x < count; ++x) out[x] = std::max(out[x], piece[x]);
      first = false;
      at += span;
    }
    return;
  }
  pre.resize(len);
  suf.resize(len);
  // pre[k] is the maximum from the start of k's block to k, suf[k] from k to the end of its block.
  // The last block may be shorter than n.
  for (size_t b = 0; b < len; b += n) {
    size_t end = std::min(len, b + n);
    uint8_t m = e[b];
    pre[b] = m;
    for (size_t k = b + 1; k < end; ++k) pre[k] = m = std::max(m, e[k]);
    m = e[end - 1];
    suf[end - 1] = m;
    for (size_t k = end - 1; k-- > b;) suf[k] = m = std::max(m, e[k]);
  }
  // A window of n bytes touches at most two blocks: suf[x] covers its part in the first, pre[x + n
  // - 1] its part in the second. With n = 40 and x = 50 these are bytes 50..79 and 80..89.
  for (size_t x = 0; x < count; ++x) out[x] = std::max(suf[x], pre[x + n - 1]);
}

}  // namespace

// Cuts the largest area of the target's shape out of the source and scales it by averaging the
// source pixels under each output pixel. On false, `out` is left as it was.
bool crop_to_aspect_nv12(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                         float pos_x, float pos_y, std::vector<uint8_t>& out) {
  if (sw < 2 || sh < 2 || w < 2 || h < 2 || src.size() < nv12_size(sw, sh)) return false;
  uint64_t cutw = sw, cuth = sh;
  // Cross-multiplied comparison of the two shapes, so no fraction is lost. A source wider than the
  // target loses width, otherwise height: 640 x 480 cut for 1280 x 720 keeps the full width and
  // 640 * 720 / 1280 = 360 rows.
  if (uint64_t(h) * sw > uint64_t(w) * sh)
    cutw = std::max<uint64_t>(2, uint64_t(w) * sh / h);
  else
    cuth = std::max<uint64_t>(2, uint64_t(sw) * h / w);
  // A position that is not a number centres the cut.
  if (!std::isfinite(pos_x)) pos_x = 0.5f;
  if (!std::isfinite(pos_y)) pos_y = 0.5f;
  auto px = uint64_t(clampv(pos_x, 0.0f, 1.0f) * float(sw - cutw));
  auto py = uint64_t(clampv(pos_y, 0.0f, 1.0f) * float(sh - cuth));
  // Large differences can round up when converted to float, so the offset is limited again in
  // integers to keep the cut inside the source.
  px = std::min<uint64_t>(px, sw - cutw);
  py = std::min<uint64_t>(py, sh - cuth);
  // The luma origin is rounded down to even so that it falls on a chroma pair: x0 / 2 equals the
  // px / 2 used for chroma below, and both planes start at the same place.
  uint64_t x0 = px & ~uint64_t(1), y0 = py & ~uint64_t(1);
  uint64_t cw = std::min<uint64_t>(sw - x0, cutw), ch = std::min<uint64_t>(sh - y0, cuth);
  out.resize(nv12_size(w, h));

  for (uint64_t j = 0; j < h; ++j) {
    uint64_t r0 = y0 + ch * j / h;
    // At least one source row is taken. Scaling 1080 rows to 360, output row 1 averages rows 3 to
    // 5; scaling 360 to 720, the range would often be empty, and the single row r0 is repeated
    // instead.
    uint64_t r1 = std::min<uint64_t>(sh, std::max(y0 + ch * (j + 1) / h, r0 + 1));
    for (uint64_t i = 0; i < w; ++i) {
      uint64_t c0 = x0 + cw * i / w;
      uint64_t c1 = std::min<uint64_t>(sw, std::max(x0 + cw * (i + 1) / w, c0 + 1));
      uint64_t sum = 0;
      for (uint64_t r = r0; r < r1; ++r)
        for (uint64_t c = c0; c < c1; ++c) sum += src[r * sw + c];
      out[j * w + i] = uint8_t(sum / ((r1 - r0) * (c1 - c0)));
    }
  }

  uint64_t pairs_w = cw < 2 ? 1 : cw / 2, rows_h = ch < 2 ? 1 : ch / 2;
  uint64_t th = h / 2, tw = w / 2, sch = sh / 2, scw = sw / 2;
  const uint8_t* sc = src.data() + uint64_t(sw) * sh;
  uint8_t* oc = out.data() + uint64_t(w) * h;
  for (uint64_t j = 0; j < th; ++j) {
    uint64_t r0 = py / 2 + rows_h * j / th;
    uint64_t r1 = std::min(sch, std::max(py / 2 + rows_h * (j + 1) / th, r0 + 1));
    for (uint64_t i = 0; i < tw; ++i) {
      uint64_t c0 = px / 2 + pairs_w * i / tw;
      uint64_t c1 = std::min(scw, std::max(px / 2 + pairs_w * (i + 1) / tw, c0 + 1));
      uint64_t su = 0, sv = 0, n = 0;
      for (uint64_t r = r0; r < r1; ++r)
        for (uint64_t c = c0; c < c1; ++c) {
          su += sc[r * sw + 2 * c];
          sv += sc[r * sw + 2 * c + 1];
          ++n;
        }
      n = std::max<uint64_t>(n, 1);
      oc[j * w + 2 * i] = uint8_t(su / n);
      oc[j * w + 2 * i + 1] = uint8_t(sv / n);
    }
  }
  return true;
}

// Stretches the whole picture to mw x mh without keeping its shape and writes three interleaved
// floats per pixel, red, green, blue, each 0 to 1. If a size is zero or a buffer too short, `out`
// is not touched.
void nv12_to_model_input(std::span<const uint8_t> src, uint32_t w, uint32_t h, std::span<float> out, uint32_t mw,
                         uint32_t mh) {
  if (mw == 0 || mh == 0 || w == 0 || h == 0 || src.size() < nv12_size(w, h) ||
      out.size() < uint64_t(mw) * mh * 3)
    return;
  const uint8_t* Y = src.data();
  const uint8_t* C = src.data() + uint64_t(w) * h;
  float scale_y = float(h) / float(mh), scale_x = float(w) / float(mw);
  for (uint32_t i = 0; i < mh; ++i) {
    // Pixel centres are mapped onto pixel centres: halving a height of 8 to 4 puts output row 0 at
    // 2 * 0.5 - 0.5 = 0.5, midway between source rows 0 and 1. Only two rows and two columns are
    // mixed whatever the scale.
    float fy = clampv(scale_y * (float(i) + 0.5f) - 0.5f, 0.0f, float(h - 1));
    auto y0 = uint32_t(fy);
    uint32_t y1 = std::min(y0 + 1, h - 1);
    float ay = fy - float(y0);
    for (uint32_t k = 0; k < mw; ++k) {
      float fx = clampv(scale_x * (float(k) + 0.5f) - 0.5f, 0.0f, float(w - 1));
      auto x0 = uint32_t(fx);
      uint32_t x1 = std::min(x0 + 1, w - 1);
      float ax = fx - float(x0);
      float top = float(Y[uint64_t(y0) * w + x1]) * ax + float(Y[uint64_t(y0) * w + x0]) * (1.0f - ax);
      float bot = float(Y[uint64_t(y1) * w + x1]) * ax + float(Y[uint64_t(y1) * w + x0]) * (1.0f - ax);
      // Video-range luma: 16 becomes 0 and 235 becomes about 255 before the division below.
      float yy = (bot * ay + top * (1.0f - ay) - 16.0f) * 1.164f;
      // A one-row picture has no chroma row: take neutral colour.
      float u = 0.0f, v = 0.0f;
      if (h >= 2 && w >= 2) {
        // Chroma is not interpolated; the pair under the upper left luma sample is used. The limit
        // matters for odd sizes: with h = 5, y0 = 4 would ask for chroma row 2, while only rows 0
        // and 1 exist.
        uint64_t cr = std::min(y0 / 2, h / 2 - 1), cp = std::min(x0 / 2, w / 2 - 1);
        u = float(C[cr * w + 2 * cp]) - 128.0f;
        v = float(C[cr * w + 2 * cp + 1]) - 128.0f;
      }
      float* o = out.data() + (uint64_t(i) * mw + k) * 3;
      o[0] = clampv((v * 1.596f + yy) / 255.0f, 0.0f, 1.0f);
      o[1] = clampv((v * -0.813f + (u * -0.392f + yy)) / 255.0f, 0.0f, 1.0f);
      o[2] = clampv((yy + u * 2.017f) / 255.0f, 0.0f, 1.0f);
    }
  }
}

AxisTaps change_axis(uint32_t p, uint32_t cell, uint32_t n) {
  AxisTaps t;
  // Distance from the centre of cell 0 in half pixels, which keeps it an integer. With cell = 16
  // and p = 20, v = 25, so the pixel lies between cells 0 and 1 with f = 25 * 16 / 32 = 12
  // sixteenths towards cell 1. Pixels before the first centre skip the branch.
  int64_t v = 2 * int64_t(p) + 1 - int64_t(cell);
  if (v > 0) {
    int64_t two = 2 * int64_t(cell);
    t.i0 = uint32_t(std::min<int64_t>(v / two, int64_t(n) - 1));
    t.f = uint32_t((v % two) * 16 / two);
  }
  // Past the last centre both taps name the same cell, so f no longer matters there.
  t.i1 = std::min(t.i0 + 1, n - 1);
  return t;
}

// `out` is input as well as output: it must already hold a mask of the same size, normally the
// moved one from alpha_view. Where the change map is 0 the pixel returns to the unmoved alpha,
// where it is 255 it stays, and between these the two are mixed. Sizes that do not fit leave `out`
// alone.
void gate_by_change(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, const ChangeMap& change,
                    std::vector<uint8_t>& out) {
  uint64_t n = uint64_t(w) * h;
  if (alpha.size() < n || out.size() != n || change.cw == 0 || change.ch == 0 || change.cell == 0 ||
      change.map.size() < uint64_t(change.cw) * change.ch)
    return;
  std::vector<AxisTaps> cols(w);
  for (uint32_t x = 0; x < w; ++x) cols[x] = change_axis(x, change.cell, change.cw);
  const uint8_t* m = change.map.data();
  for (uint32_t y = 0; y < h; ++y) {
    AxisTaps ty = change_axis(y, change.cell, change.ch);
    const uint8_t* r0 = m + uint64_t(ty.i0) * change.cw;
    const uint8_t* r1 = m + uint64_t(ty.i1) * change.cw;
    for (uint32_t x = 0; x < w; ++x) {
      const AxisTaps& tx = cols[x];
      uint32_t c00 = r0[tx.i0], c10 = r0[tx.i1], c01 = r1[tx.i0], c11 = r1[tx.i1];
      uint64_t i = uint64_t(y) * w + x;
      if ((c00 | c10 | c01 | c11) == 0) {
        out[i] = alpha[i];
        continue;
      }
      if ((c00 & c10 & c01 & c11) == 255) continue;
      // The four cell weights add up to 16 * 16 = 256, so s is the interpolated map value times
      // 256, plus 128 for rounding.
      uint32_t s = (c00 * (16 - tx.f) + c10 * tx.f) * (16 - ty.f) + (c01 * (16 - tx.f) + c11 * tx.f) * ty.f + 128;
      // Stretches 0..255 to 0..256 so that full change has full weight: four cells of 255 give s =
      // 65408 and wt = 255 + 1 = 256, while cells of 127 give 127 and cells of 128 give 129.
      uint32_t wt = s / 256 + s / 32768;
      out[i] = uint8_t(((256 - wt) * alpha[i] + wt * out[i] + 128) / 256);
    }
  }
}

// Shifts the mask and then spreads its high values by the margins through a running maximum, first
// along rows, then along columns. An empty size or a short mask is passed through unchanged.
void alpha_view(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, const MotionMargins& mg,
                const ChangeMap* change, ViewScratch& sc, std::vector<uint8_t>& out) {
  uint64_t n = uint64_t(w) * h;
  if (w == 0 || h == 0 || alpha.size() < n) {
    out.assign(alpha.begin(), alpha.end());
    return;
  }
  bool vertical = mg.margin_up || mg.margin_down;
  // Without vertical margins the row pass writes straight into `out`. `alpha` must therefore not
  // refer to the memory of `out`, nor to the scratch, since the gate at the end still reads the
  // original mask.
  std::vector<uint8_t>& hz = vertical ? sc.horizontal : out;
  hz.resize(n);
  bool plain = mg.shift_x == 0 && mg.margin_left == 0 && mg.margin_right == 0;
  uint64_t win = uint64_t(mg.margin_left) + mg.margin_right + 1;
  // Output x takes the maximum of row[x - shift_x - margin_right .. x - shift_x + margin_left].
  // With shift 3, left 1 and right 2, off is -5 and x = 10 looks at 5..8, so a mask pixel at 7
  // lands on 10 and spreads over 9..12.
  const int64_t off = -int64_t(mg.shift_x) - int64_t(mg.margin_right);
  if (!plain) sc.row.resize(w + win - 1);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = alpha.data() + uint64_t(clamp_index(int64_t(y) - mg.shift_y, h)) * w;
    uint8_t* dst = hz.data() + uint64_t(y) * w;
    if (plain) {
      std::copy_n(row, w, dst);
      continue;
    }
    // e[k] = row[clamp(k + off)]: the row's first byte, the row, its last byte.
    const int64_t len = int64_t(w) + int64_t(win) - 1;
    // The clamps also cover shifts larger than the picture, where the row is filled from an edge
    // byte alone. With w = 100, off = -5 and win = 4, len is 103: 5 leading copies, 98 bytes of
    // the row and no trailing copies.
    const int64_t lead = std::clamp<int64_t>(-off, 0, len);
    const int64_t start = std::clamp<int64_t>(off + lead, 0, int64_t(w) - 1);
    const int64_t body = std::clamp<int64_t>(int64_t(w) - start, 0, len - lead);
    uint8_t* e = sc.row.data();
    std::fill_n(e, lead, row[0]);
    std::copy_n(row + start, body, e + lead);
    std::fill_n(e + lead + body, len - lead - body, row[w - 1]);
    window_max(e, w, win, dst, sc.up, sc.down);
  }
  if (vertical) {
    // The same block maxima as window_max, a whole row at a time (rows are contiguous).
    uint64_t vwin = uint64_t(mg.margin_up) + mg.margin_down + 1;
    uint64_t rows = h + vwin - 1;
    out.resize(n);
    sc.up.resize(rows * w);
    sc.down.resize(rows * w);
    // Extended row k is mask row k - margin_down, limited to the picture. Output row y thus sees
    // rows y - margin_down to y + margin_up, which carries the mask down and up by those amounts.
    // The vertical shift was already applied when the rows were picked above.
    auto ext = [&](uint64_t k) { return hz.data() + uint64_t(clamp_index(int64_t(k) - int64_t(mg.margin_down), h)) * w; };
    for (uint64_t b = 0; b < rows; b += vwin) {
      uint64_t end = std::min(rows, b + vwin);
      std::copy_n(ext(b), w, sc.up.data() + b * w);
      for (uint64_t k = b + 1; k < end; ++k) {
        const uint8_t* e = ext(k);
        const uint8_t* prev = sc.up.data() + (k - 1) * w;
        uint8_t* cur = sc.up.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) cur[x] = std::max(prev[x], e[x]);
      }
      std::copy_n(ext(end - 1), w, sc.down.data() + (end - 1) * w);
      for (uint64_t k = end - 1; k-- > b;) {
        const uint8_t* e = ext(k);
        const uint8_t* next = sc.down.data() + (k + 1) * w;
        uint8_t* cur = sc.down.data() + k * w;
        for (uint32_t x = 0; x < w; ++x) cur[x] = std::max(next[x], e[x]);
      }
    }
    // Reusing sc.up and sc.down here is possible because the row pass, which used them as its own
    // scratch, has finished.
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* d = sc.down.data() + uint64_t(y) * w;
      const uint8_t* u = sc.up.data() + (uint64_t(y) + vwin - 1) * w;
      uint8_t* o = out.data() + uint64_t(y) * w;
      for (uint32_t x = 0; x < w; ++x) o[x] = std::max(d[x], u[x]);
    }
  }
  if (change) gate_by_change(alpha, w, h, *change, out);
}

namespace {

// out = the blend of c over b by a with the fringe table L, per byte:
// f = (c·a + b·(255 − a) + 127) / 255, out = (f·(256 − L[a]) + b·L[a]) / 256.
// Every intermediate fits 16 bits; x / 255 = (x + 1 + (x >> 8)) >> 8 for x < 65536.
[[gnu::always_inline]] inline void mix_row(const uint8_t* c, const uint8_t* b, const uint8_t* a,
                                           const uint16_t* L, uint8_t* o, size_t n) {
  // The table lookups are gathered first in blocks of 512, leaving the arithmetic loop below free
  // of them so that it can run on vectors.
  uint16_t l[512];
  for (size_t s = 0; s < n; s += 512) {
    const size_t m = std::min<size_t>(512, n - s);
    for (size_t i = 0; i < m; ++i) l[i] = L[a[s + i]];
    for (size_t i = 0; i < m; ++i) {
      const uint16_t ai = a[s + i], ci = c[s + i], bi = b[s + i], li = l[i];
      // Example with c = 200, b = 100, a = 128 and L = 128: x = 38427, f = 150, and the result is
      // (150 * 128 + 100 * 128) / 256 = 125. The 16-bit bound relies on L being at most 256, which
      // blend ensures when it fills the table.
      const auto x = uint16_t(ci * ai + bi * (255 - ai) + 127);
      const auto f = uint16_t((x + 1 + (x >> 8)) >> 8);
      o[s + i] = uint8_t(uint16_t(f * (256 - li) + bi * li) >> 8);
    }
  }
}

[[gnu::always_inline]] inline void blend_body(const uint8_t* camera, const uint8_t* background, const uint8_t* alpha,
                                              uint32_t w, uint32_t h, const uint16_t* L, uint8_t* out) {
  for (uint32_t y = 0; y < h; ++y) {
    uint64_t o = uint64_t(y) * w;
    mix_row(camera + o, background + o, alpha + o, L, out + o, w);
  }
  // Chroma: each pair by the rounded mean alpha of its 2 x 2 luma block, the same for U and V.
  const uint64_t n = uint64_t(w) * h;
  const uint32_t pairs = w / 2;
  uint8_t ca[512];
  for (uint32_t r = 0; r < h / 2; ++r) {
    const uint8_t* a0 = alpha + uint64_t(2 * r) * w;
    const uint8_t* a1 = a0 + w;
    const uint64_t o = n + uint64_t(r) * w;
    for (uint32_t k0 = 0; k0 < pairs; k0 += 256) {
      const uint32_t m = std::min<uint32_t>(256, pairs - k0);
      for (uint32_t k = 0; k < m; ++k) {
        const uint32_t x = 2 * (k0 + k);
        const auto v = uint8_t((uint32_t(a0[x]) + a0[x + 1] + a1[x] + a1[x + 1] + 2) >> 2);
        // The value is stored twice, once for U and once for V, so that mix_row can treat
        // interleaved chroma as plain bytes.
        ca[2 * k] = v;
        ca[2 * k + 1] = v;
      }
      mix_row(camera + o + 2 * k0, background + o + 2 * k0, ca, L, out + o + 2 * k0, 2 * m);
    }
  }
}

void blend_plain(const uint8_t* c, const uint8_t* b, const uint8_t* a, uint32_t w, uint32_t h, const uint16_t* L,
                 uint8_t* o) {
  blend_body(c, b, a, w, h, L, o);
}
// Forced inlining puts the shared body inside this function, where it is compiled with AVX2
// instructions. Calling it on a processor without them would fault, so it is reached only through
// the use_avx2() choice in blend.
[[gnu::target("avx2")]] void blend_avx2(const uint8_t* c, const uint8_t* b, const uint8_t* a, uint32_t w,
                                        uint32_t h, const uint16_t* L, uint8_t* o) {
  blend_body(c, b, a, w, h, L, o);
}

}  // namespace

// Alpha 255 shows the camera, 0 the background. When an input is too short the camera picture is
// passed on instead, and `out` is then only as long as the camera data if that is short too.
void blend(std::span<const uint8_t> camera, std::span<const uint8_t> background, std::span<const uint8_t> alpha,
           uint32_t w, uint32_t h, float wrap, std::vector<uint8_t>& out) {
  uint64_t size = nv12_size(w, h), n = uint64_t(w) * h;
  out.resize(size);
  if (alpha.size() < n || camera.size() < size || background.size() < size) {
    out.assign(camera.begin(), camera.begin() + std::min<uint64_t>(camera.size(), size));
    return;
  }
  std::array<uint16_t, 256> L{};
  for (int a = 0; a < 256; ++a) {
    float l = float(a) / 255.0f;
    // The extra share of background is 0 at alpha 0 and 255 and greatest at half alpha, so it
    // touches only the soft edge of the mask. With wrap 0.5, alpha 128 gives 128 of 256; with wrap
    // 0 the blend is an ordinary one.
    float v = std::round(((4.0f * l) * (1.0f - l)) * wrap * 256.0f);
    L[a] = uint16_t(clampv(v, 0.0f, 256.0f));
  }
  (use_avx2() ? blend_avx2 : blend_plain)(camera.data(), background.data(), alpha.data(), w, h, L.data(),
                                          out.data());
}

// `src` must not be the memory of `out`, since rows are read while the result is written. A short
// source leaves `out` resized but without a mirrored picture.
void mirror_nv12(std::span<const uint8_t> src, uint32_t w, uint32_t h, std::vector<uint8_t>& out) {
  uint64_t size = nv12_size(w, h);
  out.resize(size);
  if (src.size() < size || h == 0) return;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.data() + uint64_t(y) * w;
    std::reverse_copy(s, s + w, out.data() + uint64_t(y) * w);
  }
  if (w < 2) return;
  uint32_t pairs = w / 2;
  for (uint32_t r = 0; r < h / 2; ++r) {
    const uint8_t* s = src.data() + uint64_t(w) * h + uint64_t(r) * w;
    uint8_t* d = out.data() + uint64_t(w) * h + uint64_t(r) * w;
    for (uint32_t k = 0; k < pairs; ++k) {
      // Chroma is reversed by pairs, as reversing bytes would exchange U and V. For w = 6 the
      // first output pair comes from bytes 4 and 5.
      d[2 * k] = s[2 * (pairs - 1 - k)];
      d[2 * k + 1] = s[2 * (pairs - 1 - k) + 1];
    }
  }
}

namespace {

// Vertical box pass (along columns): every column's running sum side by side.
[[gnu::always_inline]] inline void box_vertical(const float* in, float* out, uint32_t bw, uint32_t bh, int32_t J,
                                                float inv, float* sum) {
  // Rows beyond the top and bottom repeat the edge row, so each mean is over 2J + 1 rows and one
  // `inv` fits them all.
  auto row = [&](int64_t i) { return in + uint64_t(clamp_index(i, bh)) * bw; };
  for (uint32_t x = 0; x < bw; ++x) sum[x] = 0.0f;
  for (int32_t k = -J; k <= J; ++k) {
    const float* r = row(k);
    for (uint32_t x = 0; x < bw; ++x) sum[x] += r[x];
  }
  for (uint32_t x = 0; x < bw; ++x) out[x] = inv * sum[x];
  for (int64_t i = 1; i < bh; ++i) {
    const float* enter = row(i + J);
    const float* leave = row(i - 1 - J);
    float* d = out + uint64_t(i) * bw;
    for (uint32_t x = 0; x < bw; ++x) {
      // One row enters and one leaves, so the cost does not grow with J. The leaving row is read
      // after output rows above were written, hence `in` and `out` must be different buffers.
      sum[x] = sum[x] + enter[x] - leave[x];
      d[x] = inv * sum[x];
    }
  }
}

// Horizontal box pass (along rows), eight rows at a time: the rows are laid
// side by side in `ext` (edge samples repeated), so the running sums of the
// eight rows advance together.
[[gnu::always_inline]] inline void box_horizontal(const float* in, float* out, uint32_t bw, uint32_t bh, int32_t J,
                                                  float inv, std::vector<float>& ext) {
  constexpr uint32_t S = 8;
  // The padding of J + 1 covers the sample that leaves at i - 1 - J, which puts it at index i.
  // With J = 2, moving to i = 1 adds sample 3 and drops sample -2, a copy of the edge.
  const uint32_t pad = uint32_t(J) + 1, len = bw + 2 * pad;
  ext.resize(uint64_t(len) * S);
  float* e = ext.data();
  for (uint32_t y0 = 0; y0 < bh; y0 += S) {
    for (uint32_t l = 0; l < S; ++l) {
      // A last group of fewer than eight rows is filled up with copies of the final row; only the
      // `rows` real ones are written back.
      const float* r = in + uint64_t(std::min(y0 + l, bh - 1)) * bw;
      for (uint32_t t = 0; t < len; ++t) e[uint64_t(t) * S + l] = r[clamp_index(int64_t(t) - pad, bw)];
    }
    float sum[S] = {};
    for (int32_t k = -J; k <= J; ++k) {
      const float* c = e + uint64_t(k + int32_t(pad)) * S;
      for (uint32_t l = 0; l < S; ++l) sum[l] += c[l];
    }
    float res[S];
    const uint32_t rows = std::min(S, bh - y0);
    for (uint32_t i = 0; i < bw; ++i) {
      if (i > 0) {
        const float* enter = e + uint64_t(i + J + pad) * S;
        const float* leave = e + uint64_t(i) * S;  // sample i - 1 - J
        for (uint32_t l = 0; l < S; ++l) sum[l] = sum[l] + enter[l] - leave[l];
      }
      for (uint32_t l = 0; l < S; ++l) res[l] = inv * sum[l];
      for (uint32_t l = 0; l < rows; ++l) out[uint64_t(y0 + l) * bw + i] = res[l];
    }
  }
}

// Two neighbouring samples to interpolate between; `a` is the share of i1.
struct Taps {
  uint32_t i0, i1;
  float a;
};

Taps taps_at(float pos, uint32_t n) {
  float f = clampv(pos, 0.0f, float(n - 1));
  Taps t;
  t.i0 = uint32_t(f);
  t.i1 = std::min(t.i0 + 1, n - 1);
  t.a = f - float(t.i0);
  return t;
}

// A plane's block row interpolated along x at every output column: P[x1]·ax + P[x0]·(1 − ax).
[[gnu::always_inline]] inline void along_x(const float* row, const Blur& b, uint32_t n, float* dst) {
  const uint32_t* i0 = b.tap0.data();
  const uint32_t* i1 = b.tap1.data();
  const float* a = b.tap_a.data();
  for (uint32_t x = 0; x < n; ++x) dst[x] = row[i1[x]] * a[x] + row[i0[x]] * (1.0f - a[x]);
}

// Luma and chroma share these tables, so they must be set for a plane's width before along_x runs
// for it.
void set_taps(Blur& b, uint32_t n, float scale, uint32_t blocks) {
  b.tap0.resize(n);
  b.tap1.resize(n);
  b.tap_a.resize(n);
  for (uint32_t x = 0; x < n; ++x) {
    Taps t = taps_at((float(x) + 0.5f) * scale - 0.5f, blocks);
    b.tap0[x] = t.i0, b.tap1[x] = t.i1, b.tap_a[x] = t.a;
  }
}

[[gnu::always_inline]] inline uint8_t blur_byte(float val) { return uint8_t(clampv(val, 0.0f, 255.0f)); }

// Blurs the camera at a quarter of its size, weighting each 4 x 4 block by how little of the
// person it holds, then divides the blurred colour by the blurred weight. This keeps the person's
// colours from spreading into the background around them.
[[gnu::always_inline]] inline void blur_body(Blur& b, const uint8_t* camera, const uint8_t* alpha, uint32_t w,
                                             uint32_t h, float strength, uint8_t* out) {
  const uint32_t bw = w / 4, bh = h / 4;
  const uint64_t nb = uint64_t(bw) * bh;
  const uint8_t* C = camera + uint64_t(w) * h;
  // Block sums: four alpha and luma rows, two chroma rows added column-wise, then 4 (2 pairs) across.
  b.cols.resize(uint64_t(4) * bw * 3);
  uint16_t* ca = b.cols.data();
  uint16_t* cy = ca + 4 * bw;
  uint16_t* cc = cy + 4 * bw;
  for (uint32_t by = 0; by < bh; ++by) {
    const uint64_t r = uint64_t(4 * by) * w;
    for (uint32_t x = 0; x < 4 * bw; ++x) {
      ca[x] = uint16_t(alpha[r + x] + alpha[r + w + x] + alpha[r + 2 * w + x] + alpha[r + 3 * w + x]);
      cy[x] = uint16_t(camera[r + x] + camera[r + w + x] + camera[r + 2 * w + x] + camera[r + 3 * w + x]);
    }
    const uint8_t* c0 = C + uint64_t(2 * by) * w;
    const uint8_t* c1 = c0 + w;
    for (uint32_t x = 0; x < 4 * bw; ++x) cc[x] = uint16_t(c0[x] + c1[x]);
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint32_t x = 4 * bx;
      const uint32_t A = uint32_t(ca[x]) + ca[x + 1] + ca[x + 2] + ca[x + 3];
      const uint32_t SY = uint32_t(cy[x]) + cy[x + 1] + cy[x + 2] + cy[x + 3];
      const uint32_t SU = uint32_t(cc[x]) + cc[x + 2], SV = uint32_t(cc[x + 1]) + cc[x + 3];
      // A is at most 16 * 255 = 4080, so g is one minus the mean alpha: A = 2040 gives g = 0.5 and
      // weight 0.25. The floor of 0.002 leaves fully covered blocks a little weight, so areas deep
      // inside the mask still have a colour.
      float g = float(A) / -4080.0f + 1.0f;
      float wgt = std::max(g * g, 0.002f);
      uint64_t i = uint64_t(by) * bw + bx;
      b.luma[i] = float(SY) * 0.0625f * wgt;
      b.u[i] = float(SU) * 0.25f * wgt;
      b.v[i] = float(SV) * 0.25f * wgt;
      b.weight[i] = wgt;
    }
  }
  float I = std::max((strength * float(w)) * 0.25f, 0.5f);
  // Width of a box that, applied three times, has about the spread of a Gaussian with standard
  // deviation I, counted in blocks. For w = 1280 and strength 0.01, I = 3.2, k = 6 and J = 3, a
  // box of 7 blocks.
  float k = std::max(std::round(std::sqrt(((12.0f * I) * I) / 3.0f + 1.0f)), 1.0f);
  auto J = int32_t(std::min<uint64_t>(uint64_t(k), 1u << 30) / 2);
  // The upper limit is at least 1 only if there are two blocks each way, which the minimum size of
  // 8 in Blur::background provides.
  J = std::clamp<int32_t>(J, 1, int32_t(std::min(bw, bh) / 2));
  float inv = 1.0f / float(2 * J + 1);
  b.line.resize(bw);
  // Colour and weight planes must get exactly the same passes, otherwise the later division would
  // not give a weighted mean. Each round ends back in its own plane.
  for (auto* p : {&b.luma, &b.u, &b.v, &b.weight})
    for (int round = 0; round < 3; ++round) {
      box_horizontal(p->data(), b.scratch.data(), bw, bh, J, inv, b.ext);
      box_vertical(b.scratch.data(), p->data(), bw, bh, J, inv, b.line.data());
    }
  (void)nb;

  // Luma.
  set_taps(b, w, 0.25f, bw);
  // Room for two interpolated rows of luma plus weight (4w floats); the chroma stage later reuses
  // it for two rows of U, V and weight, which need less.
  b.rows.resize(uint64_t(6) * w);
  RowPair rows;
  rows.data[0] = b.rows.data();
  rows.data[1] = b.rows.data() + 2 * uint64_t(w);
  auto fill_luma = [&](uint32_t by, float* d) {
    along_x(b.luma.data() + uint64_t(by) * bw, b, w, d);
    along_x(b.weight.data() + uint64_t(by) * bw, b, w, d + w);
  };
  for (uint32_t y = 0; y < h; ++y) {
    // Block centres lie at 1.5, 5.5, 9.5 and so on: row 5 gives 5.5 * 0.25 - 0.5 = 0.875, so it
    // takes 7/8 of block row 1 and 1/8 of block row 0.
    Taps ty = taps_at((float(y) + 0.5f) * 0.25f - 0.5f, bh);
    const float* r0 = rows.get(ty.i0, ty.i1, fill_luma);
    const float* r1 = rows.get(ty.i1, ty.i0, fill_luma);
    const float ay = ty.a, ny = 1.0f - ty.a;
    uint8_t* o = out + uint64_t(y) * w;
    // Separate row pointers and a full-width index keep the loop's accesses plain for the compiler.
    const float *w0 = r0 + w, *w1 = r1 + w;
    for (size_t x = 0; x < w; ++x) {
      float wt = w1[x] * ay + w0[x] * ny;
      wt = wt < 0.0001f ? 0.0001f : wt;
      o[x] = blur_byte((r1[x] * ay + r0[x] * ny) / wt);
    }
  }
  // Chroma pairs: U and V from their planes, divided by the same weight.
  const uint32_t pairs = w / 2;
  set_taps(b, pairs, 0.5f, bw);
  // A fresh pair is needed because the buffer's luma rows are about to be overwritten and the tap
  // tables now hold chroma columns.
  RowPair crow;
  crow.data[0] = b.rows.data();
  crow.data[1] = b.rows.data() + 3 * uint64_t(pairs);
  auto fill_chroma = [&](uint32_t by, float* d) {
    along_x(b.u.data() + uint64_t(by) * bw, b, pairs, d);
    along_x(b.v.data() + uint64_t(by) * bw, b, pairs, d + pairs);
    along_x(b.weight.data() + uint64_t(by) * bw, b, pairs, d + 2 * pairs);
  };
  uint8_t* oc = out + uint64_t(w) * h;
  for (uint32_t r = 0; r < h / 2; ++r) {
    Taps ty = taps_at((float(r) + 0.5f) * 0.5f - 0.5f, bh);
    const float* r0 = crow.get(ty.i0, ty.i1, fill_chroma);
    const float* r1 = crow.get(ty.i1, ty.i0, fill_chroma);
    const float ay = ty.a, ny = 1.0f - ty.a;
    uint8_t* o = oc + uint64_t(r) * w;
    const float *v0 = r0 + pairs, *v1 = r1 + pairs, *w0 = r0 + 2 * uint64_t(pairs), *w1 = r1 + 2 * uint64_t(pairs);
    for (size_t x = 0; x < pairs; ++x) {
      float wt = w1[x] * ay + w0[x] * ny;
      wt = wt < 0.0001f ? 0.0001f : wt;
      o[2 * x] = blur_byte((r1[x] * ay + r0[x] * ny) / wt);
      o[2 * x + 1] = blur_byte((v1[x] * ay + v0[x] * ny) / wt);
    }
  }
}

void blur_plain(Blur& b, const uint8_t* c, const uint8_t* a, uint32_t w, uint32_t h, float s, uint8_t* o) {
  blur_body(b, c, a, w, h, s, o);
}
[[gnu::target("avx2")]] void blur_avx2(Blur& b, const uint8_t* c, const uint8_t* a, uint32_t w, uint32_t h,
                                       float s, uint8_t* o) {
  blur_body(b, c, a, w, h, s, o);
}

}  // namespace

void Blur::background(std::span<const uint8_t> camera, std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                      float strength, std::vector<uint8_t>& out) {
  out.resize(nv12_size(w, h));
  // On these sizes `out` has its new length but no blurred picture is written into it.
  if (w < 8 || h < 8 || alpha.size() < uint64_t(w) * h || camera.size() < nv12_size(w, h)) return;
  uint64_t nb = uint64_t(w / 4) * (h / 4);
  // The planes must have their block count before the body runs, since it writes them by index.
  // Keeping them in the object lets later frames of the same size reuse the memory.
  for (auto* p : {&luma, &u, &v, &weight, &scratch}) p->resize(nb);
  (use_avx2() ? blur_avx2 : blur_plain)(*this, camera.data(), alpha.data(), w, h, strength, out.data());
}

}  // namespace bgeffect::compose
