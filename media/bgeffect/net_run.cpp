// Running a loaded network. Every sum is a chain of rounded multiplies and
// adds in one fixed order (no fused multiply-add), so the 8-lane kernels give
// the same bits as the plain ones.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <mutex>

#include "media/bgeffect/net_model.hpp"

namespace bgeffect::net {
namespace {

float activate(float x, Activation a) {
  switch (a) {
    case Activation::None: return x;
    case Activation::Relu: return x > 0.0f ? x : 0.0f;  // NaN -> 0
    case Activation::HardSwish: return x * (std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f);
    case Activation::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
  }
  return x;
}

void apply(std::vector<float>& v, Activation a) {
  if (a == Activation::None) return;
  for (float& x : v) x = activate(x, a);
}

// Lane types of the kernels: a plain float for the single tail, 4 lanes
// everywhere, 8 lanes inside the AVX2 functions.
// The helpers taking and returning them are always inlined, so the ABI note
// about 32-byte vectors outside AVX functions does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using v4f = float __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));

template <class V>
constexpr uint32_t kLanes = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V vload(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline V vsplat(float a) {
  if constexpr (std::is_same_v<V, float>) {
    return a;
  } else {
    return V{} + a;
  }
}

// The activation on every lane, each lane exactly as activate() does it.
template <class V>
[[gnu::always_inline]] inline void vstore_act(float* p, const V& x_in, Activation a) {
  V x = x_in;
  if constexpr (std::is_same_v<V, float>) {
    *p = activate(x, a);
  } else {
    const V zero{};
    switch (a) {
      case Activation::None: break;
      case Activation::Relu: x = x > zero ? x : zero; break;
      case Activation::HardSwish: {
        V t = x + 3.0f;
        t = t < zero ? zero : t;
        t = vsplat<V>(6.0f) < t ? vsplat<V>(6.0f) : t;
        x = x * (t / 6.0f);
        break;
      }
      case Activation::Sigmoid:
        for (uint32_t i = 0; i < kLanes<V>; ++i) x[i] = activate(x[i], a);
        break;
    }
    std::memcpy(p, &x, sizeof x);
  }
}

// The walk of one convolution: output pixels of a row are taken P at a time
// where every column tap of all P lies inside the input, singly elsewhere.
// A 1 x 1 kernel with stride 1 and no padding runs as one long row.
struct Geometry {
  uint32_t rows, cols;       // output walk
  uint32_t in_h, in_w, c;    // input
  uint32_t kh, kw, stride;
  int64_t pad_top, pad_left;
  uint32_t co;               // output channels (channels for the depthwise kernel)
};

Geometry geometry(const Op& op, const Shape& si, const Shape& so, uint32_t co) {
  bool flat = op.kh == 1 && op.kw == 1 && op.stride == 1 && op.pad_top == 0 && op.pad_left == 0 &&
              si.h == so.h && si.w == so.w;
  if (flat)
    return {1, so.h * so.w, 1, si.h * si.w, si.c, 1, 1, 1, 0, 0, co};
  return {so.h, so.w, si.h, si.w, si.c, op.kh, op.kw, op.stride, op.pad_top, op.pad_left, co};
}

// P output pixels by R registers of V lanes from output channel `co`:
// acc = bias, then every tap in (ky, kx, ci) order, each lane a chain of
// rounded multiplies and adds in the order of the plain loop.
template <class V, int R, int P, bool CheckX, bool Depthwise>
[[gnu::always_inline]] inline void tile(const Geometry& g, const float* w, const float* bias, const float* in,
                                        float* out, uint32_t oy, uint32_t ox, uint32_t co, Activation act) {
  constexpr uint32_t L = kLanes<V>;
  const uint32_t C = g.c, CO = g.co;
  V acc[P][R];
  for (int p = 0; p < P; ++p)
    for (int r = 0; r < R; ++r) acc[p][r] = vload<V>(bias + co + r * L);
  const uint64_t pstep = uint64_t(g.stride) * C;
  for (uint32_t ky = 0; ky < g.kh; ++ky) {
    int64_t iy = int64_t(oy) * g.stride - g.pad_top + ky;
    if (iy < 0 || iy >= g.in_h) continue;
    for (uint32_t kx = 0; kx < g.kw; ++kx) {
      int64_t ix = int64_t(ox) * g.stride - g.pad_left + kx;
      if (CheckX && (ix < 0 || ix >= g.in_w)) continue;
      const float* px = in + (uint64_t(iy) * g.in_w + uint64_t(ix)) * C;
      const uint64_t k = uint64_t(ky) * g.kw + kx;
      if constexpr (Depthwise) {
        const float* wk = w + k * C + co;
        for (int r = 0; r < R; ++r) {
          V wv = vload<V>(wk + r * L);
          for (int p = 0; p < P; ++p) acc[p][r] = acc[p][r] + vload<V>(px + p * pstep + co + r * L) * wv;
        }
      } else {
        const float* wk = w + k * C * CO + co;
        for (uint32_t ci = 0; ci < C; ++ci) {
          V wv[R];
          for (int r = 0; r < R; ++r) wv[r] = vload<V>(wk + uint64_t(ci) * CO + r * L);
          for (int p = 0; p < P; ++p) {
            const float a = px[p * pstep + ci];
            for (int r = 0; r < R; ++r) acc[p][r] = acc[p][r] + a * wv[r];
          }
        }
      }
    }
  }
  for (int p = 0; p < P; ++p) {
    float* o = out + (uint64_t(oy) * g.cols + ox + p) * CO + co;
    for (int r = 0; r < R; ++r) vstore_act(o + r * L, acc[p][r], act);
  }
}

// All output channels of P pixels (P is 1 or 4): blocks of 4, 2 and 1
// registers, then 4 lanes, then singly. The 4-register blocks take two pixels
// at a time so that accumulators and weights stay in registers.
template <class V, int P, bool CheckX, bool Depthwise>
[[gnu::always_inline]] inline void pixels(const Geometry& g, const float* w, const float* bias, const float* in,
                                          float* out, uint32_t oy, uint32_t ox, Activation act) {
  constexpr uint32_t L = kLanes<V>;
  uint32_t co = 0;
  for (; co + 4 * L <= g.co; co += 4 * L) {
    if constexpr (P == 1) {
      tile<V, 4, 1, CheckX, Depthwise>(g, w, bias, in, out, oy, ox, co, act);
    } else {
      for (int q = 0; q < P; q += 2) tile<V, 4, 2, CheckX, Depthwise>(g, w, bias, in, out, oy, ox + q, co, act);
    }
  }
  for (; co + 2 * L <= g.co; co += 2 * L) tile<V, 2, P, CheckX, Depthwise>(g, w, bias, in, out, oy, ox, co, act);
  for (; co + L <= g.co; co += L) tile<V, 1, P, CheckX, Depthwise>(g, w, bias, in, out, oy, ox, co, act);
  if constexpr (L > 4)
    for (; co + 4 <= g.co; co += 4) tile<v4f, 1, P, CheckX, Depthwise>(g, w, bias, in, out, oy, ox, co, act);
  for (; co < g.co; ++co) tile<float, 1, P, CheckX, Depthwise>(g, w, bias, in, out, oy, ox, co, act);
}

template <class V, bool Depthwise>
[[gnu::always_inline]] inline void conv_walk(const Op& op, const Shape& si, const Shape& so, const float* in,
                                             float* out) {
  const Geometry g = geometry(op, si, so, so.c);
  const float* w = op.weights.data();
  const float* bias = w + uint64_t(op.kh) * op.kw * si.c * (Depthwise ? 1 : so.c);
  constexpr uint32_t P = 4;
  // Columns whose column taps all lie inside the input.
  auto inside = [&](uint32_t ox) {
    int64_t ix = int64_t(ox) * g.stride - g.pad_left;
    return ix >= 0 && ix + int64_t(g.kw) <= int64_t(g.in_w);
  };
  for (uint32_t oy = 0; oy < g.rows; ++oy) {
    uint32_t ox = 0;
    while (ox < g.cols) {
      if (ox + P <= g.cols && inside(ox) && inside(ox + P - 1)) {
        pixels<V, P, false, Depthwise>(g, w, bias, in, out, oy, ox, op.act);
        ox += P;
      } else {
        pixels<V, 1, true, Depthwise>(g, w, bias, in, out, oy, ox, op.act);
        ++ox;
      }
    }
  }
}

void conv_plain(const Op& op, const Shape& si, const Shape& so, const float* in, float* out) {
  conv_walk<v4f, false>(op, si, so, in, out);
}
void depthwise_plain(const Op& op, const Shape& si, const Shape& so, const float* in, float* out) {
  conv_walk<v4f, true>(op, si, so, in, out);
}

}  // namespace

[[gnu::target("avx2")]] void conv_avx2(const Op& op, const Shape& si, const Shape& so, const float* in,
                                       float* out) {
  conv_walk<v8f, false>(op, si, so, in, out);
}
[[gnu::target("avx2")]] void depthwise_avx2(const Op& op, const Shape& si, const Shape& so, const float* in,
                                            float* out) {
  conv_walk<v8f, true>(op, si, so, in, out);
}

bool avx2_enabled() {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    __builtin_cpu_init();
    on = __builtin_cpu_supports("avx2") && std::getenv("OD_SEG_NO_AVX2") == nullptr;
  });
  return on;
}

std::span<float> Model::input() { return buffers.empty() ? std::span<float>{} : std::span<float>(buffers[0]); }

std::span<const float> Model::run() {
  for (const Op& op : ops) {
    std::vector<float> out = std::move(buffers[op.out]);
    const std::vector<float>& in = buffers[op.in];
    const Shape& si = shapes[op.in];
    const Shape& so = shapes[op.out];
    switch (op.kind) {
      case OpKind::Conv:
        (avx2_enabled() ? conv_avx2 : conv_plain)(op, si, so, in.data(), out.data());
        break;
      case OpKind::DepthwiseConv:
        (avx2_enabled() ? depthwise_avx2 : depthwise_plain)(op, si, so, in.data(), out.data());
        break;
      case OpKind::TransposedConv: {
        const uint32_t C = si.c, CO = so.c, s = op.stride, taps = op.kh * op.kw;
        const float* w = op.weights.data();
        const float* bias = w + uint64_t(taps) * C * CO;
        // The weights of each output channel regrouped as [ci][tap] on the stack, where they fit.
        constexpr uint64_t kRegroup = 1024;
        float regroup[kRegroup];
        const bool regrouped = CO < 4 && uint64_t(taps) * C * CO <= kRegroup;
        if (regrouped)
          for (uint32_t co = 0; co < CO; ++co)
            for (uint32_t t = 0; t < taps; ++t)
              for (uint32_t ci = 0; ci < C; ++ci)
                regroup[(uint64_t(co) * C + ci) * taps + t] = w[(uint64_t(t) * C + ci) * CO + co];
        for (uint32_t iy = 0; iy < si.h; ++iy)
          for (uint32_t ix = 0; ix < si.w; ++ix) {
            const float* px = in.data() + (uint64_t(iy) * si.w + ix) * C;
            auto at = [&](uint32_t t) {
              return out.data() + ((uint64_t(iy) * s + t / op.kw) * so.w + uint64_t(ix) * s + t % op.kw) * CO;
            };
            if (CO >= 4) {
              for (uint32_t t = 0; t < taps; ++t) {
                float* acc = at(t);
                const float* wk = w + uint64_t(t) * C * CO;
                for (uint32_t co = 0; co < CO; ++co) acc[co] = bias[co];
                for (uint32_t ci = 0; ci < C; ++ci)
                  for (uint32_t co = 0; co < CO; ++co) acc[co] = acc[co] + px[ci] * wk[uint64_t(ci) * CO + co];
              }
              continue;
            }
            // Few output channels: the sums of four taps side by side, each lane
            // its own chain in the order of the plain loop.
            if (regrouped) {
              for (uint32_t co = 0; co < CO; ++co) {
                const float* wr = regroup + uint64_t(co) * C * taps;
                uint32_t t0 = 0;
                for (; t0 + 4 <= taps; t0 += 4) {
                  v4f acc = vsplat<v4f>(bias[co]);
                  for (uint32_t ci = 0; ci < C; ++ci) acc = acc + px[ci] * vload<v4f>(wr + uint64_t(ci) * taps + t0);
                  for (uint32_t j = 0; j < 4; ++j) at(t0 + j)[co] = acc[j];
                }
                for (; t0 < taps; ++t0) {
                  float acc = bias[co];
                  for (uint32_t ci = 0; ci < C; ++ci) acc = acc + px[ci] * wr[uint64_t(ci) * taps + t0];
                  at(t0)[co] = acc;
                }
              }
              continue;
            }
            for (uint32_t co = 0; co < CO; ++co)
              for (uint32_t t0 = 0; t0 < taps; t0 += 8) {
                const uint32_t n = std::min(8u, taps - t0);
                float acc[8];
                for (uint32_t j = 0; j < n; ++j) acc[j] = bias[co];
                for (uint32_t ci = 0; ci < C; ++ci)
                  for (uint32_t j = 0; j < n; ++j)
                    acc[j] = acc[j] + px[ci] * w[(uint64_t(t0 + j) * C + ci) * CO + co];
                for (uint32_t j = 0; j < n; ++j) at(t0 + j)[co] = acc[j];
              }
          }
        apply(out, op.act);
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        const std::vector<float>& b = buffers[*op.in2];
        const bool add = op.kind == OpKind::Add;
        // Same shape: one pass; a (1, 1, C) second input: applied to every pixel.
        const size_t C = b.size() == in.size() ? in.size() : si.c;
        for (size_t p = 0; C && p < in.size(); p += C) {
          const float* x = in.data() + p;
          float* o = out.data() + p;
          if (add)
            for (size_t c = 0; c < C; ++c) o[c] = x[c] + b[c];
          else
            for (size_t c = 0; c < C; ++c) o[c] = x[c] * b[c];
        }
        apply(out, op.act);
        break;
      }
      case OpKind::Relu:
      case OpKind::HardSwish:
      case OpKind::Sigmoid:
        std::copy(in.begin(), in.end(), out.begin());
        apply(out, op.kind == OpKind::Relu        ? Activation::Relu
                   : op.kind == OpKind::HardSwish ? Activation::HardSwish
                                                  : Activation::Sigmoid);
        break;
      case OpKind::GlobalAvgPool: {
        const uint32_t C = si.c;
        uint64_t px = uint64_t(si.h) * si.w;
        std::fill(out.begin(), out.end(), 0.0f);
        for (uint64_t p = 0; p < px; ++p)
          for (uint32_t c = 0; c < C; ++c) out[c] = out[c] + in[p * C + c];
        float div = px ? float(px) : 1.0f;
        for (uint32_t c = 0; c < C; ++c) out[c] = out[c] / div;
        break;
      }
      case OpKind::Resize: {
        const uint32_t C = si.c;
        // Column taps once per op (widths are at most kMaxDim).
        struct Col {
          uint32_t x0, x1;
          float tx;
        };
        Col cols[kMaxDim];
        for (uint32_t ox = 0; ox < so.w; ++ox) {
          float sx = std::max((float(ox) + 0.5f) / op.scale_x - 0.5f, 0.0f);
          uint32_t x0 = std::min(uint32_t(sx), si.w - 1), x1 = std::min(x0 + 1, si.w - 1);
          cols[ox] = {x0, x1, sx - float(x0)};
        }
        for (uint32_t oy = 0; oy < so.h; ++oy) {
          float sy = std::max((float(oy) + 0.5f) / op.scale_y - 0.5f, 0.0f);
          uint32_t y0 = std::min(uint32_t(sy), si.h - 1), y1 = std::min(y0 + 1, si.h - 1);
          float ty = sy - float(y0);
          const float* r0 = in.data() + uint64_t(y0) * si.w * C;
          const float* r1 = in.data() + uint64_t(y1) * si.w * C;
          for (uint32_t ox = 0; ox < so.w; ++ox) {
            const Col& c = cols[ox];
            const float tx = c.tx;
            const float* a = r0 + uint64_t(c.x0) * C;
            const float* b = r0 + uint64_t(c.x1) * C;
            const float* cc = r1 + uint64_t(c.x0) * C;
            const float* d = r1 + uint64_t(c.x1) * C;
            float* o = out.data() + (uint64_t(oy) * so.w + ox) * C;
            float wa = (1.0f - tx) * (1.0f - ty), wb = tx * (1.0f - ty), wc = (1.0f - tx) * ty, wd = tx * ty;
            for (uint32_t k = 0; k < C; ++k) o[k] = a[k] * wa + b[k] * wb + cc[k] * wc + d[k] * wd;
          }
        }
        break;
      }
      case OpKind::ScaleShift:
        for (size_t i = 0; i < in.size(); ++i) out[i] = op.offset + op.scale * in[i];
        break;
    }
    buffers[op.out] = std::move(out);
  }
  return buffers[output];
}

}  // namespace bgeffect::net
