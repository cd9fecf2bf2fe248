#include "media/bgeffect/compose.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace bgeffect::compose {
namespace {

template <class T>
T clampv(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

int64_t clamp_index(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// out[x] = max(e[x .. x + n - 1]) for x < count; e holds count + n - 1 bytes.
// Prefix and suffix maxima within blocks of n cost two comparisons per byte for any n.
void window_max(const uint8_t* e, size_t count, size_t n, uint8_t* out, std::vector<uint8_t>& pre,
                std::vector<uint8_t>& suf) {
  if (n == 1) {
    std::copy_n(e, count, out);
    return;
  }
  size_t len = count + n - 1;
  pre.resize(len);
  suf.resize(len);
  for (size_t b = 0; b < len; b += n) {
    size_t end = std::min(len, b + n);
    uint8_t m = e[b];
    pre[b] = m;
    for (size_t k = b + 1; k < end; ++k) pre[k] = m = std::max(m, e[k]);
    m = e[end - 1];
    suf[end - 1] = m;
    for (size_t k = end - 1; k-- > b;) suf[k] = m = std::max(m, e[k]);
  }
  for (size_t x = 0; x < count; ++x) out[x] = std::max(suf[x], pre[x + n - 1]);
}

}  // namespace

bool crop_to_aspect_nv12(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                         float pos_x, float pos_y, std::vector<uint8_t>& out) {
  if (sw < 2 || sh < 2 || w < 2 || h < 2 || src.size() < nv12_size(sw, sh)) return false;
  uint64_t cutw = sw, cuth = sh;
  if (uint64_t(h) * sw > uint64_t(w) * sh)
    cutw = std::max<uint64_t>(2, uint64_t(w) * sh / h);
  else
    cuth = std::max<uint64_t>(2, uint64_t(sw) * h / w);
  // A position that is not a number centres the cut.
  if (!std::isfinite(pos_x)) pos_x = 0.5f;
  if (!std::isfinite(pos_y)) pos_y = 0.5f;
  auto px = uint64_t(clampv(pos_x, 0.0f, 1.0f) * float(sw - cutw));
  auto py = uint64_t(clampv(pos_y, 0.0f, 1.0f) * float(sh - cuth));
  px = std::min<uint64_t>(px, sw - cutw);
  py = std::min<uint64_t>(py, sh - cuth);
  uint64_t x0 = px & ~uint64_t(1), y0 = py & ~uint64_t(1);
  uint64_t cw = std::min<uint64_t>(sw - x0, cutw), ch = std::min<uint64_t>(sh - y0, cuth);
  out.resize(nv12_size(w, h));

  for (uint64_t j = 0; j < h; ++j) {
    uint64_t r0 = y0 + ch * j / h;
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

void nv12_to_model_input(std::span<const uint8_t> src, uint32_t w, uint32_t h, std::span<float> out, uint32_t mw,
                         uint32_t mh) {
  if (mw == 0 || mh == 0 || w == 0 || h == 0 || src.size() < nv12_size(w, h) ||
      out.size() < uint64_t(mw) * mh * 3)
    return;
  const uint8_t* Y = src.data();
  const uint8_t* C = src.data() + uint64_t(w) * h;
  float scale_y = float(h) / float(mh), scale_x = float(w) / float(mw);
  for (uint32_t i = 0; i < mh; ++i) {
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
      float yy = (bot * ay + top * (1.0f - ay) - 16.0f) * 1.164f;
      // A one-row picture has no chroma row: take neutral colour.
      float u = 0.0f, v = 0.0f;
      if (h >= 2 && w >= 2) {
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
  int64_t v = 2 * int64_t(p) + 1 - int64_t(cell);
  if (v > 0) {
    int64_t two = 2 * int64_t(cell);
    t.i0 = uint32_t(std::min<int64_t>(v / two, int64_t(n) - 1));
    t.f = uint32_t((v % two) * 16 / two);
  }
  t.i1 = std::min(t.i0 + 1, n - 1);
  return t;
}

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
      uint32_t s = (c00 * (16 - tx.f) + c10 * tx.f) * (16 - ty.f) + (c01 * (16 - tx.f) + c11 * tx.f) * ty.f + 128;
      uint32_t wt = s / 256 + s / 32768;
      out[i] = uint8_t(((256 - wt) * alpha[i] + wt * out[i] + 128) / 256);
    }
  }
}

void alpha_view(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, const MotionMargins& mg,
                const ChangeMap* change, ViewScratch& sc, std::vector<uint8_t>& out) {
  uint64_t n = uint64_t(w) * h;
  if (w == 0 || h == 0 || alpha.size() < n) {
    out.assign(alpha.begin(), alpha.end());
    return;
  }
  bool vertical = mg.margin_up || mg.margin_down;
  std::vector<uint8_t>& hz = vertical ? sc.horizontal : out;
  hz.resize(n);
  bool plain = mg.shift_x == 0 && mg.margin_left == 0 && mg.margin_right == 0;
  uint64_t win = uint64_t(mg.margin_left) + mg.margin_right + 1;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = alpha.data() + uint64_t(clamp_index(int64_t(y) - mg.shift_y, h)) * w;
    uint8_t* dst = hz.data() + uint64_t(y) * w;
    if (plain) {
      std::copy_n(row, w, dst);
      continue;
    }
    sc.row.resize(w + win - 1);
    const int64_t off = -int64_t(mg.shift_x) - int64_t(mg.margin_right);
    for (uint64_t k = 0; k < w + win - 1; ++k) sc.row[k] = row[clamp_index(int64_t(k) + off, w)];
    window_max(sc.row.data(), w, win, dst, sc.up, sc.down);
  }
  if (vertical) {
    // The same block maxima as window_max, a whole row at a time (rows are contiguous).
    uint64_t vwin = uint64_t(mg.margin_up) + mg.margin_down + 1;
    uint64_t rows = h + vwin - 1;
    out.resize(n);
    sc.up.resize(rows * w);
    sc.down.resize(rows * w);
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
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* d = sc.down.data() + uint64_t(y) * w;
      const uint8_t* u = sc.up.data() + (uint64_t(y) + vwin - 1) * w;
      uint8_t* o = out.data() + uint64_t(y) * w;
      for (uint32_t x = 0; x < w; ++x) o[x] = std::max(d[x], u[x]);
    }
  }
  if (change) gate_by_change(alpha, w, h, *change, out);
}

void blend(std::span<const uint8_t> camera, std::span<const uint8_t> background, std::span<const uint8_t> alpha,
           uint32_t w, uint32_t h, float wrap, std::vector<uint8_t>& out) {
  uint64_t size = nv12_size(w, h), n = uint64_t(w) * h;
  out.resize(size);
  if (alpha.size() < n || camera.size() < size || background.size() < size) {
    out.assign(camera.begin(), camera.begin() + std::min<uint64_t>(camera.size(), size));
    return;
  }
  std::array<uint32_t, 256> L{};
  for (int a = 0; a < 256; ++a) {
    float l = float(a) / 255.0f;
    float v = std::round(((4.0f * l) * (1.0f - l)) * wrap * 256.0f);
    L[a] = uint32_t(clampv(v, 0.0f, 256.0f));
  }
  auto mix = [&](uint32_t c, uint32_t b, uint32_t a) {
    uint32_t f = (c * a + b * (255 - a) + 127) / 255;
    return uint8_t((f * (256 - L[a]) + b * L[a]) / 256);
  };
  for (uint64_t i = 0; i < n; ++i) out[i] = mix(camera[i], background[i], alpha[i]);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 2; ++k) {
      const uint8_t* a0 = alpha.data() + uint64_t(2 * r) * w + 2 * k;
      const uint8_t* a1 = a0 + w;
      uint32_t a = (uint32_t(a0[0]) + a0[1] + a1[0] + a1[1] + 2) / 4;
      uint64_t o = n + uint64_t(r) * w + 2 * k;
      out[o] = mix(camera[o], background[o], a);
      out[o + 1] = mix(camera[o + 1], background[o + 1], a);
    }
}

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
      d[2 * k] = s[2 * (pairs - 1 - k)];
      d[2 * k + 1] = s[2 * (pairs - 1 - k) + 1];
    }
  }
}

namespace {

// One box pass along rows (step 1, count n per line, lines apart by `line`) or columns.
void box_pass(const float* in, float* out, uint32_t n, uint32_t lines, uint64_t step, uint64_t line, int32_t J,
              float inv) {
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

}  // namespace

void Blur::background(std::span<const uint8_t> camera, std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                      float strength, std::vector<uint8_t>& out) {
  out.resize(nv12_size(w, h));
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
      float g = float(A) / -4080.0f + 1.0f;
      float wgt = std::max(g * g, 0.002f);
      uint64_t i = uint64_t(by) * bw + bx;
      luma[i] = float(SY) * 0.0625f * wgt;
      u[i] = float(SU) * 0.25f * wgt;
      v[i] = float(SV) * 0.25f * wgt;
      weight[i] = wgt;
    }
  float I = std::max((strength * float(w)) * 0.25f, 0.5f);
  float k = std::max(std::round(std::sqrt(((12.0f * I) * I) / 3.0f + 1.0f)), 1.0f);
  auto J = int32_t(std::min<uint64_t>(uint64_t(k), 1u << 30) / 2);
  J = std::clamp<int32_t>(J, 1, int32_t(std::min(bw, bh) / 2));
  float inv = 1.0f / float(2 * J + 1);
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
  auto byte = [](float val) { return uint8_t(clampv(val, 0.0f, 255.0f)); };
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t y0, y1;
    float ay;
    taps((float(y) + 0.5f) * 0.25f - 0.5f, bh, y0, y1, ay);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t x0, x1;
      float ax;
      taps((float(x) + 0.5f) * 0.25f - 0.5f, bw, x0, x1, ax);
      float wt = std::max(bil(weight, x0, x1, ax, y0, y1, ay), 0.0001f);
      out[uint64_t(y) * w + x] = byte(bil(luma, x0, x1, ax, y0, y1, ay) / wt);
    }
  }
  uint8_t* oc = out.data() + uint64_t(w) * h;
  for (uint32_t r = 0; r < h / 2; ++r) {
    uint32_t y0, y1;
    float ay;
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

}  // namespace bgeffect::compose
