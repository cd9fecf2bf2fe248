// Running a loaded network. Every sum is a chain of rounded multiplies and
// adds in one fixed order (no fused multiply-add), so the 8-lane kernels give
// the same bits as the plain ones, and the fused walks (a 1 x 1 convolution
// row by row inside the depthwise one after it, a Resize row by row into the
// 1 x 1 convolution after it) the same bits as op by op.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <mutex>

#include "media/bgeffect/net_model.hpp"

namespace bgeffect::net {
namespace {

[[gnu::always_inline]] inline float activate(float x, Activation a) {
  switch (a) {
    case Activation::None: return x;
    case Activation::Relu: return x > 0.0f ? x : 0.0f;  // NaN -> 0
    case Activation::HardSwish: return x * (std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f);
    case Activation::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
  }
  return x;
}

[[gnu::always_inline]] inline void apply(std::vector<float>& v, Activation a) {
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

// Where the input rows of a convolution lie: a whole tensor, or for a tensor
// computed row by row the few rows the output row needs, by ky.
struct TensorRows {
  const float* base;
  uint64_t stride;  // floats per row
  [[gnu::always_inline]] const float* row(int64_t iy, uint32_t) const { return base + uint64_t(iy) * stride; }
};
struct RingRows {
  const float* const* rows;
  [[gnu::always_inline]] const float* row(int64_t, uint32_t ky) const { return rows[ky]; }
};

// P output pixels by R registers of V lanes from output channel `co`:
// acc = bias, then every tap in (ky, kx, ci) order, each lane a chain of
// rounded multiplies and adds in the order of the plain loop.
template <class V, int R, int P, bool CheckX, bool Depthwise, class Src>
[[gnu::always_inline]] inline void tile(const Geometry& g, const float* w, const float* bias, const Src& in,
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
    if constexpr (!CheckX && !Depthwise) {
      // Every column tap inside: (kx, ci) walk one run of kw * C input floats
      // and of weights, in the same order as the two loops below.
      const float* px = in.row(iy, ky) + (uint64_t(ox) * g.stride - g.pad_left) * C;
      const float* wk = w + uint64_t(ky) * g.kw * C * CO + co;
      const uint32_t n = g.kw * C;
      for (uint32_t j = 0; j < n; ++j) {
        V wv[R];
        for (int r = 0; r < R; ++r) wv[r] = vload<V>(wk + uint64_t(j) * CO + r * L);
        for (int p = 0; p < P; ++p) {
          const float a = px[p * pstep + j];
          for (int r = 0; r < R; ++r) acc[p][r] = acc[p][r] + a * wv[r];
        }
      }
      continue;
    }
    for (uint32_t kx = 0; kx < g.kw; ++kx) {
      int64_t ix = int64_t(ox) * g.stride - g.pad_left + kx;
      if (CheckX && (ix < 0 || ix >= g.in_w)) continue;
      const float* px = in.row(iy, ky) + uint64_t(ix) * C;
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
    float* o = out + (uint64_t(ox) + p) * CO + co;  // out: the output row
    for (int r = 0; r < R; ++r) vstore_act(o + r * L, acc[p][r], act);
  }
}

// All output channels of P pixels (P is 1, or 4 with 4 lanes and 6 with 8): blocks of 4, 2 and 1
// registers, then 4 lanes, then singly. The 4-register blocks take two pixels
// at a time so that accumulators and weights stay in registers.
template <class V, int P, bool CheckX, bool Depthwise, class Src>
[[gnu::always_inline]] inline void pixels(const Geometry& g, const float* w, const float* bias, const Src& in,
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

// The ring of a fused 1 x 1 + depthwise pair: at most this many kernel rows and floats.
constexpr uint32_t kRingRowsMax = 16;
constexpr uint64_t kRingFloatsMax = 262144;

// One output row: pixels P at a time where every column tap lies inside the input, singly
// elsewhere. Six pixels of 8 lanes keep up to 12 accumulators in the 16 registers.
template <class V, bool Depthwise, class Src>
[[gnu::always_inline]] inline void walk_row(const Geometry& g, const float* w, const float* bias, const Src& in,
                                            float* out, uint32_t oy, Activation act) {
  constexpr uint32_t P = kLanes<V> == 8 ? 6 : 4;
  auto inside = [&](uint32_t ox) {
    int64_t ix = int64_t(ox) * g.stride - g.pad_left;
    return ix >= 0 && ix + int64_t(g.kw) <= int64_t(g.in_w);
  };
  uint32_t ox = 0;
  while (ox < g.cols) {
    if (ox + P <= g.cols && inside(ox) && inside(ox + P - 1)) {
      pixels<V, P, false, Depthwise>(g, w, bias, in, out, oy, ox, act);
      ox += P;
    } else {
      pixels<V, 1, true, Depthwise>(g, w, bias, in, out, oy, ox, act);
      ++ox;
    }
  }
}

template <class V, bool Depthwise>
[[gnu::always_inline]] inline void conv_walk(const Op& op, const Shape& si, const Shape& so, const float* in,
                                             float* out) {
  const Geometry g = geometry(op, si, so, so.c);
  const float* w = op.weights.data();
  const float* bias = w + uint64_t(op.kh) * op.kw * si.c * (Depthwise ? 1 : so.c);
  const TensorRows rows{in, uint64_t(g.in_w) * g.c};
  for (uint32_t oy = 0; oy < g.rows; ++oy)
    walk_row<V, Depthwise>(g, w, bias, rows, out + uint64_t(oy) * g.cols * g.co, oy, op.act);
}

// Add or Mul: one pass over the tensor, or a (1, 1, C) second input applied to
// every pixel; the activation on each value as it is stored.
template <class V, bool Add>
[[gnu::always_inline]] inline void binary_walk(const float* x, const float* b, float* o, size_t n, size_t C,
                                               Activation act) {
  constexpr uint32_t L = kLanes<V>;
  for (size_t p = 0; C && p < n; p += C) {
    const float* xp = x + p;
    float* op = o + p;
    size_t c = 0;
    for (; c + 2 * L <= C; c += 2 * L) {
      const V a0 = vload<V>(xp + c), a1 = vload<V>(xp + c + L);
      const V b0 = vload<V>(b + c), b1 = vload<V>(b + c + L);
      vstore_act(op + c, Add ? a0 + b0 : a0 * b0, act);
      vstore_act(op + c + L, Add ? a1 + b1 : a1 * b1, act);
    }
    for (; c + L <= C; c += L) {
      const V a = vload<V>(xp + c), bb = vload<V>(b + c);
      vstore_act(op + c, Add ? a + bb : a * bb, act);
    }
    for (; c < C; ++c) op[c] = activate(Add ? xp[c] + b[c] : xp[c] * b[c], act);
  }
}

// Lane by lane op(a, b) with the activation, as binary_walk computes each value.
template <class V, bool Add>
[[gnu::always_inline]] inline V binary_lanes(const V& a, const V& b, Activation act) {
  V r;
  vstore_act(reinterpret_cast<float*>(&r), Add ? a + b : a * b, act);
  return r;
}

// An Add or Mul (x with b) whose result u only feeds the next op: an Add or Mul
// of u with y (u first or second), or (y null) the per-channel sums of u in
// pixel order, into `out`. Operands of one value per channel have pixel step 0.
template <class V, bool Add1, bool Add2>
[[gnu::always_inline]] inline void chain_walk(const float* x, const float* b, uint64_t sb, Activation act1,
                                              const float* y, uint64_t sy, bool u_first, Activation act2,
                                              uint64_t pixels, uint32_t C, float* out) {
  constexpr uint32_t L = kLanes<V>;
  if (!y) std::fill(out, out + C, 0.0f);
  for (uint64_t p = 0; p < pixels; ++p) {
    const float* xp = x + p * C;
    const float* bp = b + p * sb;
    const float* yp = y ? y + p * sy : nullptr;
    float* op = y ? out + p * C : out;
    uint32_t c = 0;
    for (; c + L <= C; c += L) {
      const V u = binary_lanes<V, Add1>(vload<V>(xp + c), vload<V>(bp + c), act1);
      if (!y) {
        const V s = vload<V>(op + c) + u;
        std::memcpy(op + c, &s, sizeof s);
      } else {
        const V yv = vload<V>(yp + c);
        const V r = u_first ? binary_lanes<V, Add2>(u, yv, act2) : binary_lanes<V, Add2>(yv, u, act2);
        std::memcpy(op + c, &r, sizeof r);
      }
    }
    for (; c < C; ++c) {
      const float u = activate(Add1 ? xp[c] + bp[c] : xp[c] * bp[c], act1);
      if (!y) {
        op[c] = op[c] + u;
      } else {
        const float a = u_first ? u : yp[c], bb = u_first ? yp[c] : u;
        op[c] = activate(Add2 ? a + bb : a * bb, act2);
      }
    }
  }
}

template <class V>
[[gnu::always_inline]] inline void chain_ops(const Model& m, const Op& o1, const Op& o2, float* out) {
  const Shape& s = m.shapes[o1.in];
  const uint64_t n = s.count();
  const std::vector<float>& b = m.buffers[*o1.in2];
  // One pass over whole tensors where every operand is whole, else pixel by pixel.
  const float* y = nullptr;
  uint64_t sy = 0;
  bool u_first = true;
  if (o2.kind != OpKind::GlobalAvgPool) {
    u_first = o2.in == o1.out;
    const std::vector<float>& yv = m.buffers[u_first ? *o2.in2 : o2.in];
    y = yv.data();
    sy = yv.size() == n ? s.c : 0;
  }
  const uint64_t sb = b.size() == n ? s.c : 0;
  const bool whole = y && sb && sy;
  const uint64_t pixels = whole ? 1 : uint64_t(s.h) * s.w;
  const uint32_t C = whole ? uint32_t(n) : s.c;
  const bool a1 = o1.kind == OpKind::Add, a2 = o2.kind == OpKind::Add;
  const float* x = m.buffers[o1.in].data();
  if (a1 && a2) chain_walk<V, true, true>(x, b.data(), sb, o1.act, y, sy, u_first, o2.act, pixels, C, out);
  if (a1 && !a2) chain_walk<V, true, false>(x, b.data(), sb, o1.act, y, sy, u_first, o2.act, pixels, C, out);
  if (!a1 && a2) chain_walk<V, false, true>(x, b.data(), sb, o1.act, y, sy, u_first, o2.act, pixels, C, out);
  if (!a1 && !a2) chain_walk<V, false, false>(x, b.data(), sb, o1.act, y, sy, u_first, o2.act, pixels, C, out);
  if (!y) {
    const uint64_t px = uint64_t(s.h) * s.w;
    const float div = px ? float(px) : 1.0f;
    for (uint32_t c = 0; c < s.c; ++c) out[c] = out[c] / div;
  }
}

// A 1 x 1 convolution whose result feeds a depthwise convolution, computed row
// by row just before the depthwise rows need it: into a ring of `ring` rows
// when nothing else reads it, else into its own tensor `e` (ring 0). With a
// `post` Add or Mul of the depthwise result and a tensor of its shape, each
// depthwise row goes to `drow` and is combined at once. Every value is the
// same chain as in the separate ops.
[[gnu::always_inline]] inline float* row_slot(float* e, uint32_t ring, uint64_t es, uint32_t r) {
  return e + (ring ? r % ring : r) * es;
}

struct PostOp {
  const Op* op = nullptr;
  const float* other = nullptr;  // the operand that is not the depthwise result
  bool d_first = false;          // the depthwise result is the first operand
  float* drow = nullptr;
  float* out = nullptr;
};

template <class V>
[[gnu::always_inline]] inline void pw_dw_walk(const Op& pw, const Op& dw, const Shape& sx, const Shape& se,
                                              const Shape& sd, const float* x, float* e, uint32_t ring, float* d,
                                              const PostOp& post) {
  const Geometry gp{1, se.w, 1, sx.w, sx.c, 1, 1, 1, 0, 0, se.c};
  const float* wp = pw.weights.data();
  const float* bp = wp + uint64_t(sx.c) * se.c;
  const Geometry gd{sd.h, sd.w, se.h, se.w, se.c, dw.kh, dw.kw, dw.stride, dw.pad_top, dw.pad_left, sd.c};
  const float* wd = dw.weights.data();
  const float* bd = wd + uint64_t(dw.kh) * dw.kw * se.c;
  const uint64_t xs = uint64_t(sx.w) * sx.c, es = uint64_t(se.w) * se.c, ds = uint64_t(sd.w) * sd.c;
  // No lambdas here: they would not take on the AVX2 target of the caller.
  uint32_t done = 0;  // rows of the 1 x 1 result computed so far
  for (uint32_t oy = 0; oy <= sd.h; ++oy) {
    const int64_t top = int64_t(oy) * dw.stride - dw.pad_top;
    uint32_t need = uint32_t(std::clamp<int64_t>(top + dw.kh, 0, se.h));
    // The post op may read row oy of the 1 x 1 result.
    if (post.op && post.other == e) need = std::max(need, std::min(oy + 1, se.h));
    // Below the last output row: the rest of the rows, for the tensor's other readers.
    if (oy == sd.h) need = ring ? done : se.h;
    for (; done < need; ++done)
      walk_row<V, false>(gp, wp, bp, TensorRows{x + done * xs, 0}, row_slot(e, ring, es, done), 0, pw.act);
    if (oy == sd.h) break;
    float* drow = post.op ? post.drow : d + oy * ds;
    if (ring) {
      const float* rows[kRingRowsMax];
      for (uint32_t ky = 0; ky < dw.kh; ++ky) {
        const int64_t iy = top + ky;
        rows[ky] = iy >= 0 && iy < int64_t(se.h) ? row_slot(e, ring, es, uint32_t(iy)) : nullptr;
      }
      walk_row<V, true>(gd, wd, bd, RingRows{rows}, drow, oy, dw.act);
    } else {
      walk_row<V, true>(gd, wd, bd, TensorRows{e, es}, drow, oy, dw.act);
    }
    if (post.op) {
      const float* other = post.other + oy * ds;
      const float* a = post.d_first ? drow : other;
      const float* b = post.d_first ? other : drow;
      if (post.op->kind == OpKind::Add)
        binary_walk<V, true>(a, b, post.out + oy * ds, ds, ds, post.op->act);
      else
        binary_walk<V, false>(a, b, post.out + oy * ds, ds, ds, post.op->act);
    }
  }
}

// Bilinear resize row by row; with `conv` (a 1 x 1 convolution of the result)
// each row goes to `out` alone and the convolution's row to conv_out at once.
template <class V>
[[gnu::always_inline]] inline void resize_walk(const Op& op, const Shape& si, const Shape& so, const float* in,
                                               float* out, const Op* conv, float* conv_out) {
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
  const uint32_t co = conv ? conv->out_channels : 0;
  const Geometry gc{1, so.w, 1, so.w, C, 1, 1, 1, 0, 0, co};
  const float* wc = conv ? conv->weights.data() : nullptr;
  const float* bc = conv ? wc + uint64_t(C) * co : nullptr;
  for (uint32_t oy = 0; oy < so.h; ++oy) {
    float sy = std::max((float(oy) + 0.5f) / op.scale_y - 0.5f, 0.0f);
    uint32_t y0 = std::min(uint32_t(sy), si.h - 1), y1 = std::min(y0 + 1, si.h - 1);
    float ty = sy - float(y0);
    const float* r0 = in + uint64_t(y0) * si.w * C;
    const float* r1 = in + uint64_t(y1) * si.w * C;
    float* orow = conv ? out : out + uint64_t(oy) * so.w * C;
    for (uint32_t ox = 0; ox < so.w; ++ox) {
      const Col& c = cols[ox];
      const float tx = c.tx;
      const float* a = r0 + uint64_t(c.x0) * C;
      const float* b = r0 + uint64_t(c.x1) * C;
      const float* cc = r1 + uint64_t(c.x0) * C;
      const float* d = r1 + uint64_t(c.x1) * C;
      float* o = orow + uint64_t(ox) * C;
      float wa = (1.0f - tx) * (1.0f - ty), wb = tx * (1.0f - ty), wcx = (1.0f - tx) * ty, wd = tx * ty;
      for (uint32_t k = 0; k < C; ++k) o[k] = a[k] * wa + b[k] * wb + cc[k] * wcx + d[k] * wd;
    }
    if (conv) walk_row<V, false>(gc, wc, bc, TensorRows{out, 0}, conv_out + uint64_t(oy) * so.w * co, 0, conv->act);
  }
}

bool read_from(const Model& m, size_t from, uint32_t t) {
  for (size_t j = from; j < m.ops.size(); ++j)
    if (m.ops[j].in == t || m.ops[j].in2 == t) return true;
  return false;
}

// Op i as a 1 x 1 convolution computed row by row inside the depthwise
// convolution that follows it (ops 2), and the Add or Mul after that with the
// depthwise result (ops 3). The ring holds the 1 x 1 rows when nothing else
// reads them, the depthwise row of a post op lies after it.
struct Fusion {
  uint32_t ops = 0;
  uint32_t ring = 0;   // rows, 0: the 1 x 1 result is kept whole
  uint32_t other = 0;  // the post op's operand that is not the depthwise result
  bool d_first = false;
  uint64_t scratch = 0;
  bool resize = false;  // ops 2: a Resize and the 1 x 1 convolution of its rows
  bool chain = false;   // ops 2: an Add or Mul and the Add, Mul or GlobalAvgPool of its result
};

Fusion fusion_at(const Model& m, size_t i, uint64_t room) {
  Fusion f;
  if (i + 1 >= m.ops.size()) return f;
  const Op& pw = m.ops[i];
  const Op& dw = m.ops[i + 1];
  if ((pw.kind == OpKind::Add || pw.kind == OpKind::Mul) && pw.out != m.output && !read_from(m, i + 2, pw.out)) {
    const bool pool = dw.kind == OpKind::GlobalAvgPool && dw.in == pw.out;
    const bool pair = (dw.kind == OpKind::Add || dw.kind == OpKind::Mul) && dw.in2 &&
                      (dw.in == pw.out) != (*dw.in2 == pw.out) && m.shapes[dw.out] == m.shapes[pw.in];
    if (pool || pair) {
      f.ops = 2;
      f.chain = true;
    }
    return f;
  }
  if (pw.kind == OpKind::Resize) {
    const Shape& so = m.shapes[pw.out];
    const uint64_t row = uint64_t(so.w) * so.c;
    if (dw.kind == OpKind::Conv && dw.kh == 1 && dw.kw == 1 && dw.stride == 1 && dw.in == pw.out &&
        pw.out != m.output && !read_from(m, i + 2, pw.out) && row <= kRingFloatsMax && row <= room) {
      f.ops = 2;
      f.resize = true;
      f.scratch = row;
    }
    return f;
  }
  if (pw.kind != OpKind::Conv || pw.kh != 1 || pw.kw != 1 || pw.stride != 1 || dw.kind != OpKind::DepthwiseConv ||
      dw.in != pw.out)
    return f;
  const Shape& sx = m.shapes[pw.in];
  const Shape& se = m.shapes[pw.out];
  const Shape& sd = m.shapes[dw.out];
  if (sx.h != se.h || sx.w != se.w) return f;
  f.ops = 2;
  const uint64_t ring_floats = uint64_t(dw.kh) * se.w * se.c, row_floats = uint64_t(sd.w) * sd.c;
  if (i + 2 < m.ops.size()) {
    const Op& q = m.ops[i + 2];
    if ((q.kind == OpKind::Add || q.kind == OpKind::Mul) && q.in2 && (q.in == dw.out) != (*q.in2 == dw.out)) {
      const uint32_t other = q.in == dw.out ? *q.in2 : q.in;
      if (m.shapes[other] == sd && dw.out != m.output && !read_from(m, i + 3, dw.out) &&
          row_floats <= kRingFloatsMax) {
        f.ops = 3;
        f.other = other;
        f.d_first = q.in == dw.out;
      }
    }
  }
  if (pw.out != m.output && !read_from(m, i + 2, pw.out) && dw.kh <= kRingRowsMax && ring_floats <= kRingFloatsMax)
    f.ring = dw.kh;
  f.scratch = (f.ring ? ring_floats : 0) + (f.ops == 3 ? row_floats : 0);
  if (f.scratch > room) f = Fusion{2, 0, 0, false, 0, false};
  return f;
}

void chain_plain(const Model& m, const Op& o1, const Op& o2, float* out) { chain_ops<v4f>(m, o1, o2, out); }

void resize_conv_plain(const Op& rs, const Op& conv, const Shape& si, const Shape& so, const float* in, float* row,
                       float* out) {
  resize_walk<v4f>(rs, si, so, in, row, &conv, out);
}

void pw_dw_plain(const Op& pw, const Op& dw, const Shape& sx, const Shape& se, const Shape& sd, const float* x,
                 float* e, uint32_t ring, float* d, const PostOp& post) {
  pw_dw_walk<v4f>(pw, dw, sx, se, sd, x, e, ring, d, post);
}

// A transposed convolution with four taps and few output channels, its weights
// regrouped as [co][ci][tap]: the four taps of a pixel side by side as in the
// plain loop, four pixels at a time (two to a register of 8 lanes) so that
// their chains overlap.
template <bool Wide>
[[gnu::always_inline]] inline void tconv_four_taps(const Op& op, const Shape& si, const Shape& so,
                                                   const float* regroup, const float* bias, const float* in,
                                                   float* out) {
  const uint32_t C = si.c, CO = so.c, s = op.stride;
  uint64_t off[4];  // from a pixel's first output to tap t's
  for (uint32_t t = 0; t < 4; ++t) off[t] = (uint64_t(t / op.kw) * so.w + t % op.kw) * CO;
  for (uint32_t co = 0; co < CO; ++co) {
    const float* wr = regroup + uint64_t(co) * C * 4;
    for (uint32_t iy = 0; iy < si.h; ++iy) {
      const float* row = in + uint64_t(iy) * si.w * C;
      float* orow = out + uint64_t(iy) * s * so.w * CO + co;
      uint32_t ix = 0;
      for (; ix + 4 <= si.w; ix += 4) {
        const float* p0 = row + uint64_t(ix) * C;
        const float* p1 = p0 + C;
        const float* p2 = p1 + C;
        const float* p3 = p2 + C;
        float res[4][4];
        if constexpr (Wide) {
          v8f a01 = vsplat<v8f>(bias[co]), a23 = a01;
          for (uint32_t ci = 0; ci < C; ++ci) {
            const v4f w4 = vload<v4f>(wr + uint64_t(ci) * 4);
            const v8f wv = __builtin_shufflevector(w4, w4, 0, 1, 2, 3, 0, 1, 2, 3);
            const v8f x01 = {p0[ci], p0[ci], p0[ci], p0[ci], p1[ci], p1[ci], p1[ci], p1[ci]};
            const v8f x23 = {p2[ci], p2[ci], p2[ci], p2[ci], p3[ci], p3[ci], p3[ci], p3[ci]};
            a01 = a01 + x01 * wv;
            a23 = a23 + x23 * wv;
          }
          std::memcpy(res[0], &a01, sizeof a01);
          std::memcpy(res[2], &a23, sizeof a23);
        } else {
          v4f a[4];
          for (int q = 0; q < 4; ++q) a[q] = vsplat<v4f>(bias[co]);
          for (uint32_t ci = 0; ci < C; ++ci) {
            const v4f wv = vload<v4f>(wr + uint64_t(ci) * 4);
            a[0] = a[0] + p0[ci] * wv;
            a[1] = a[1] + p1[ci] * wv;
            a[2] = a[2] + p2[ci] * wv;
            a[3] = a[3] + p3[ci] * wv;
          }
          std::memcpy(res, a, sizeof a);
        }
        for (uint32_t q = 0; q < 4; ++q) {
          float* o = orow + uint64_t(ix + q) * s * CO;
          for (uint32_t t = 0; t < 4; ++t) o[off[t]] = res[q][t];
        }
      }
      for (; ix < si.w; ++ix) {
        const float* px = row + uint64_t(ix) * C;
        v4f acc = vsplat<v4f>(bias[co]);
        for (uint32_t ci = 0; ci < C; ++ci) acc = acc + px[ci] * vload<v4f>(wr + uint64_t(ci) * 4);
        float* o = orow + uint64_t(ix) * s * CO;
        for (uint32_t t = 0; t < 4; ++t) o[off[t]] = acc[t];
      }
    }
  }
}

// The sum over all pixels per channel, each channel's chain in pixel order:
// blocks of channels in registers, one pass over the tensor per block.
template <class V, int R>
[[gnu::always_inline]] inline void pool_block(const float* in, uint64_t px, uint32_t C, uint32_t c, float* out) {
  constexpr uint32_t L = kLanes<V>;
  V acc[R];
  for (int r = 0; r < R; ++r) acc[r] = vsplat<V>(0.0f);
  for (uint64_t p = 0; p < px; ++p)
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + vload<V>(in + p * C + c + r * L);
  std::memcpy(out + c, acc, sizeof acc);
}

template <class V>
[[gnu::always_inline]] inline void pool_walk(const float* in, uint64_t px, uint32_t C, float* out) {
  constexpr uint32_t L = kLanes<V>;
  uint32_t c = 0;
  for (; c + 4 * L <= C; c += 4 * L) pool_block<V, 4>(in, px, C, c, out);
  for (; c + 2 * L <= C; c += 2 * L) pool_block<V, 2>(in, px, C, c, out);
  for (; c + L <= C; c += L) pool_block<V, 1>(in, px, C, c, out);
  for (; c < C; ++c) pool_block<float, 1>(in, px, C, c, out);
}

// The kinds other than the two convolutions; inlined into a plain and an AVX2
// function, whose loops the compiler widens to 4 or 8 lanes with the same
// operations per element.
template <bool Wide>
[[gnu::always_inline]] inline void other_op(const Op& op, const Shape& si, const Shape& so,
                                            const std::vector<float>& in, const std::vector<float>* in2,
                                            std::vector<float>& out) {
  using V = std::conditional_t<Wide, v8f, v4f>;
  switch (op.kind) {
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
      if (regrouped && taps == 4) {
        tconv_four_taps<Wide>(op, si, so, regroup, bias, in.data(), out.data());
        apply(out, op.act);
        break;
      }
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
      const std::vector<float>& b = *in2;
      const size_t C = b.size() == in.size() ? in.size() : si.c;
      if (op.kind == OpKind::Add)
        binary_walk<V, true>(in.data(), b.data(), out.data(), in.size(), C, op.act);
      else
        binary_walk<V, false>(in.data(), b.data(), out.data(), in.size(), C, op.act);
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
      pool_walk<V>(in.data(), px, C, out.data());
      float div = px ? float(px) : 1.0f;
      for (uint32_t c = 0; c < C; ++c) out[c] = out[c] / div;
      break;
    }
    case OpKind::Resize:
      resize_walk<V>(op, si, so, in.data(), out.data(), nullptr, nullptr);
      break;
    case OpKind::ScaleShift:
      for (size_t i = 0; i < in.size(); ++i) out[i] = op.offset + op.scale * in[i];
      break;
    default:
      break;
  }
}

void other_plain(const Op& op, const Shape& si, const Shape& so, const std::vector<float>& in,
                 const std::vector<float>* in2, std::vector<float>& out) {
  other_op<false>(op, si, so, in, in2, out);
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

[[gnu::target("avx2")]] void pw_dw_avx2(const Op& pw, const Op& dw, const Shape& sx, const Shape& se,
                                        const Shape& sd, const float* x, float* e, uint32_t ring, float* d,
                                        const PostOp& post) {
  pw_dw_walk<v8f>(pw, dw, sx, se, sd, x, e, ring, d, post);
}

[[gnu::target("avx2")]] void resize_conv_avx2(const Op& rs, const Op& conv, const Shape& si, const Shape& so,
                                              const float* in, float* row, float* out) {
  resize_walk<v8f>(rs, si, so, in, row, &conv, out);
}

[[gnu::target("avx2")]] void chain_avx2(const Model& m, const Op& o1, const Op& o2, float* out) {
  chain_ops<v8f>(m, o1, o2, out);
}

uint64_t ring_floats(const Model& m) {
  uint64_t n = 0;
  for (size_t i = 0; i < m.ops.size(); ++i) n = std::max(n, fusion_at(m, i, UINT64_MAX).scratch);
  return n;
}

[[gnu::target("avx2")]] void other_avx2(const Op& op, const Shape& si, const Shape& so, const std::vector<float>& in,
                                        const std::vector<float>* in2, std::vector<float>& out) {
  other_op<true>(op, si, so, in, in2, out);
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
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const Fusion f = fused ? fusion_at(*this, i, ring.size()) : Fusion{};
    if (f.chain) {
      (avx2_enabled() ? chain_avx2 : chain_plain)(*this, op, ops[i + 1], buffers[ops[i + 1].out].data());
      ++i;
      continue;
    }
    if (f.resize) {
      const Op& conv = ops[i + 1];
      (avx2_enabled() ? resize_conv_avx2 : resize_conv_plain)(op, conv, shapes[op.in], shapes[op.out],
                                                              buffers[op.in].data(), ring.data(),
                                                              buffers[conv.out].data());
      ++i;
      continue;
    }
    if (f.ops) {
      const Op& dw = ops[i + 1];
      const Shape& se = shapes[op.out];
      float* e = f.ring ? ring.data() : buffers[op.out].data();
      PostOp post;
      if (f.ops == 3)
        post = {&ops[i + 2], buffers[f.other].data(), f.d_first,
                ring.data() + (f.ring ? uint64_t(f.ring) * se.w * se.c : 0), buffers[ops[i + 2].out].data()};
      (avx2_enabled() ? pw_dw_avx2 : pw_dw_plain)(op, dw, shapes[op.in], se, shapes[dw.out], buffers[op.in].data(), e,
                                                  f.ring, buffers[dw.out].data(), post);
      i += f.ops - 1;
      continue;
    }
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
      default:
        (avx2_enabled() ? other_avx2 : other_plain)(op, si, so, in, op.in2 ? &buffers[*op.in2] : nullptr, out);
        break;
    }
    buffers[op.out] = std::move(out);
  }
  return buffers[output];
}

}  // namespace bgeffect::net
