// Running a loaded network. Every sum is a chain of rounded multiplies and
// adds in one fixed order (no fused multiply-add), so the 8-lane kernels give
// the same bits as the plain ones.
#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// Calls tap(input pixel, kernel index) for the kernel taps of one output
// pixel that fall inside the input; the others are zero padding.
template <class Tap>
[[gnu::always_inline]] inline void for_each_tap(const Op& op, const Shape& si, uint32_t oy, uint32_t ox,
                                                const float* in, Tap tap) {
  for (uint32_t ky = 0; ky < op.kh; ++ky) {
    int64_t iy = int64_t(oy) * op.stride - op.pad_top + ky;
    if (iy < 0 || iy >= si.h) continue;
    for (uint32_t kx = 0; kx < op.kw; ++kx) {
      int64_t ix = int64_t(ox) * op.stride - op.pad_left + kx;
      if (ix < 0 || ix >= si.w) continue;
      tap(in + (uint64_t(iy) * si.w + uint64_t(ix)) * si.c, uint64_t(ky) * op.kw + kx);
    }
  }
}

// Loops over output channels innermost; the compiler widens them to the
// target's lanes without changing any lane's order of operations.
[[gnu::always_inline]] inline void conv_body(const Op& op, const Shape& si, const Shape& so, const float* in,
                                             float* out) {
  const uint32_t C = si.c, CO = so.c;
  const float* w = op.weights.data();
  const float* bias = w + uint64_t(op.kh) * op.kw * C * CO;
  for (uint32_t oy = 0; oy < so.h; ++oy)
    for (uint32_t ox = 0; ox < so.w; ++ox) {
      float* acc = out + (uint64_t(oy) * so.w + ox) * CO;
      for (uint32_t co = 0; co < CO; ++co) acc[co] = bias[co];
      for_each_tap(op, si, oy, ox, in, [&](const float* px, uint64_t k) __attribute__((always_inline)) {
        const float* wk = w + k * C * CO;
        for (uint32_t ci = 0; ci < C; ++ci) {
          const float a = px[ci];
          const float* wr = wk + uint64_t(ci) * CO;
          for (uint32_t co = 0; co < CO; ++co) acc[co] = acc[co] + a * wr[co];
        }
      });
    }
}

[[gnu::always_inline]] inline void depthwise_body(const Op& op, const Shape& si, const Shape& so, const float* in,
                                                  float* out) {
  const uint32_t C = si.c;
  const float* w = op.weights.data();
  const float* bias = w + uint64_t(op.kh) * op.kw * C;
  for (uint32_t oy = 0; oy < so.h; ++oy)
    for (uint32_t ox = 0; ox < so.w; ++ox) {
      float* acc = out + (uint64_t(oy) * so.w + ox) * C;
      for (uint32_t c = 0; c < C; ++c) acc[c] = bias[c];
      for_each_tap(op, si, oy, ox, in, [&](const float* px, uint64_t k) __attribute__((always_inline)) {
        const float* wk = w + k * C;
        for (uint32_t c = 0; c < C; ++c) acc[c] = acc[c] + px[c] * wk[c];
      });
    }
}

void conv_plain(const Op& op, const Shape& si, const Shape& so, const float* in, float* out) {
  conv_body(op, si, so, in, out);
}
void depthwise_plain(const Op& op, const Shape& si, const Shape& so, const float* in, float* out) {
  depthwise_body(op, si, so, in, out);
}

}  // namespace

[[gnu::target("avx2")]] void conv_avx2(const Op& op, const Shape& si, const Shape& so, const float* in,
                                       float* out) {
  conv_body(op, si, so, in, out);
}
[[gnu::target("avx2")]] void depthwise_avx2(const Op& op, const Shape& si, const Shape& so, const float* in,
                                            float* out) {
  depthwise_body(op, si, so, in, out);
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
        apply(out, op.act);
        break;
      case OpKind::DepthwiseConv:
        (avx2_enabled() ? depthwise_avx2 : depthwise_plain)(op, si, so, in.data(), out.data());
        apply(out, op.act);
        break;
      case OpKind::TransposedConv: {
        const uint32_t C = si.c, CO = so.c, s = op.stride;
        const float* w = op.weights.data();
        const float* bias = w + uint64_t(op.kh) * op.kw * C * CO;
        for (uint32_t iy = 0; iy < si.h; ++iy)
          for (uint32_t ix = 0; ix < si.w; ++ix) {
            const float* px = in.data() + (uint64_t(iy) * si.w + ix) * C;
            for (uint32_t ky = 0; ky < op.kh; ++ky)
              for (uint32_t kx = 0; kx < op.kw; ++kx) {
                float* acc = out.data() + ((uint64_t(iy) * s + ky) * so.w + uint64_t(ix) * s + kx) * CO;
                const float* wk = w + (uint64_t(ky) * op.kw + kx) * C * CO;
                for (uint32_t co = 0; co < CO; ++co) acc[co] = bias[co];
                for (uint32_t ci = 0; ci < C; ++ci)
                  for (uint32_t co = 0; co < CO; ++co) acc[co] = acc[co] + px[ci] * wk[uint64_t(ci) * CO + co];
              }
          }
        apply(out, op.act);
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        const std::vector<float>& b = buffers[*op.in2];
        bool add = op.kind == OpKind::Add;
        if (b.size() == in.size()) {
          for (size_t i = 0; i < in.size(); ++i) out[i] = add ? in[i] + b[i] : in[i] * b[i];
        } else {
          const uint32_t C = si.c;
          for (size_t i = 0; i < in.size(); ++i) out[i] = add ? in[i] + b[i % C] : in[i] * b[i % C];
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
        for (uint32_t oy = 0; oy < so.h; ++oy) {
          float sy = std::max((float(oy) + 0.5f) / op.scale_y - 0.5f, 0.0f);
          uint32_t y0 = std::min(uint32_t(sy), si.h - 1), y1 = std::min(y0 + 1, si.h - 1);
          float ty = sy - float(y0);
          for (uint32_t ox = 0; ox < so.w; ++ox) {
            float sx = std::max((float(ox) + 0.5f) / op.scale_x - 0.5f, 0.0f);
            uint32_t x0 = std::min(uint32_t(sx), si.w - 1), x1 = std::min(x0 + 1, si.w - 1);
            float tx = sx - float(x0);
            const float* a = in.data() + (uint64_t(y0) * si.w + x0) * C;
            const float* b = in.data() + (uint64_t(y0) * si.w + x1) * C;
            const float* c = in.data() + (uint64_t(y1) * si.w + x0) * C;
            const float* d = in.data() + (uint64_t(y1) * si.w + x1) * C;
            float* o = out.data() + (uint64_t(oy) * so.w + ox) * C;
            float wa = (1.0f - tx) * (1.0f - ty), wb = tx * (1.0f - ty), wc = (1.0f - tx) * ty, wd = tx * ty;
            for (uint32_t k = 0; k < C; ++k) o[k] = a[k] * wa + b[k] * wb + c[k] * wc + d[k] * wd;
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
