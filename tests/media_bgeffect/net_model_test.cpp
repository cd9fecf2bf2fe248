#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "media/bgeffect/blob/person_models_blob.hpp"
#include "media/bgeffect/net_model.hpp"
#include "oseg_writer.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace bgeffect::net;
using osegtest::conv;
using osegtest::Record;
using osegtest::Writer;
constexpr uint32_t kNone = 0xFFFFFFFFu;

std::string error_of(const std::vector<uint8_t>& b) {
  auto m = Model::parse(b);
  return m ? std::string("loaded") : m.error();
}

std::vector<float> ones(size_t n, float v = 0.5f) { return std::vector<float>(n, v); }

// Weights in [-1, 1) from a fixed seed, n at a time.
struct SeededWeights {
  explicit SeededWeights(unsigned seed) : rng(seed) {}
  std::vector<float> operator()(size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  }
  std::mt19937 rng;
  std::uniform_real_distribution<float> d{-1.0f, 1.0f};
};

TEST(ModelFormat, EveryLoadErrorFromCraftedFiles) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    std::string want;
  };
  auto base = [] { return osegtest::red_is_person(4, 4); };
  auto with = [&](std::function<void(Writer&)> f) {
    return [=] {
      Writer w = base();
      f(w);
      return w.bytes();
    };
  };
  Case cases[] = {
      {"31 bytes", [&] { auto b = base().bytes(); b.resize(31); return b; }, "not a segmentation model (OSEG)"},
      {"magic", with([](Writer& w) { w.magic[3] = 'H'; }), "not a segmentation model (OSEG)"},
      {"version", with([](Writer& w) { w.version = 2; }), "model format version 2 not supported"},
      {"height", with([](Writer& w) { w.height = 0; }), "dimension 0 out of range"},
      {"width", with([](Writer& w) { w.width = 4097; }), "dimension 4097 out of range"},
      {"output index", with([](Writer& w) { w.output = 2; }), "model header out of range"},
      {"channels", with([](Writer& w) { w.channels = 4; }), "model header out of range"},
      {"no ops", with([](Writer& w) { w.op_count = 0; }), "model header out of range"},
      {"tensors", with([](Writer& w) { w.tensors = 4097; }), "model header out of range"},
      {"cut in the weights", [&] { auto b = base().bytes(); b.resize(b.size() - 3); return b; }, "model file truncated"},
      {"more ops than records", with([](Writer& w) { w.op_count = 2; }), "model file truncated"},
      {"17 parameters", with([](Writer& w) {
         w.ops[0].params.resize(17);
         w.ops[0].weights.resize(40);
       }),
       "too many op parameters"},
      {"huge weight count", [&] {
         auto b = base().bytes();
         // Weight count field of the first record: 32 + 20 + 9 * 4.
         uint32_t n = 16777217;
         for (int i = 0; i < 4; ++i) b[32 + 20 + 36 + i] = uint8_t(n >> (8 * i));
         return b;
       },
       "weights too large"},
      {"writes tensor 0", with([](Writer& w) { w.ops[0].out = 0; }), "bad tensor slot"},
      {"writes twice", with([](Writer& w) {
         w.tensors = 3, w.ops.push_back(w.ops[0]);
       }),
       "bad tensor slot"},
      {"reads too early", with([](Writer& w) {
         w.tensors = 3, w.ops[0].out = 2, w.ops[0].in = 1;
       }),
       "tensor used before it is computed"},
      {"second input", with([](Writer& w) { w.ops[0].in2 = 7; }), "bad second input"},
      {"op code", with([](Writer& w) { w.ops[0].code = 12; }), "op code 12 not supported (newer model? update the app)"},
      {"8 conv parameters", with([](Writer& w) { w.ops[0].params.resize(8); }), "op 1 needs 9 parameters"},
      {"kernel 0", with([](Writer& w) { w.ops[0].params[0] = 0; }), "dimension 0 out of range"},
      {"padding", with([](Writer& w) {
         w.ops[0].params = conv(3, 1, 3, 1, 1, 1, 1, 3), w.ops[0].weights = ones(28);
       }),
       "padding too large"},
      {"kernel larger", with([](Writer& w) {
         w.height = 2, w.ops[0].params = conv(3, 1, 0, 0, 0, 0, 1, 3), w.ops[0].weights = ones(28);
       }),
       "kernel larger than input"},
      {"conv weights", with([](Writer& w) { w.ops[0].weights.pop_back(); }), "conv weights do not match"},
      {"activation", with([](Writer& w) { w.ops[0].params[8] = 4; }), "unknown activation 4"},
      {"depthwise weights", with([](Writer& w) {
         w.ops[0] = Record{2, 1, 0, kNone, {1, 1, 1, 0, 0, 0, 0, 0}, ones(5)};
       }),
       "depthwise weights do not match"},
      {"overlapping transposed", with([](Writer& w) {
         w.ops[0] = Record{3, 1, 0, kNone, {3, 3, 2, 1, 3}, ones(28)};
       }),
       "only non-overlapping transposed convolutions"},
      {"transposed weights", with([](Writer& w) {
         w.ops[0] = Record{3, 1, 0, kNone, {2, 2, 2, 1, 3}, ones(12)};
       }),
       "transposed conv weights do not match"},
      {"add without second", with([](Writer& w) { w.ops[0] = Record{4, 1, 0, kNone, {0}, {}}; }),
       "add/mul needs two inputs"},
      {"mul pooled as input", with([](Writer& w) {
         w.tensors = 3;
         w.ops[0] = Record{9, 1, 0, kNone, {}, {}};
         w.ops.push_back(Record{5, 2, 1, 0, {0}, {}});
       }),
       "add/mul shapes do not match"},
      {"resize 0", with([](Writer& w) { w.ops[0] = Record{10, 1, 0, kNone, {0, 1000}, {}}; }), "resize out of range"},
      {"tensor too large", with([](Writer& w) {
         w.ops[0] = Record{10, 1, 0, kNone, {1024000, 1024000}, {}};
       }),
       "tensor too large"},
      {"odd weights without padding", with([](Writer& w) {
         w.tensors = 3, w.output = 2, w.ops[0].params[8] = 0;
         w.ops.push_back(Record{6, 2, 1, kNone, {}, ones(1), false});
       }),
       "model file has the wrong length"},
      {"extra bytes", [&] { auto b = base().bytes(); b.push_back(0); return b; }, "model file has the wrong length"},
      {"too much memory", [&] {
         Writer w;
         w.height = 2048, w.width = 2048, w.tensors = 3, w.output = 2;
         w.ops.push_back({1, 1, 0, kNone, conv(1, 1, 0, 0, 0, 0, 3, 0), ones(12)});
         w.ops.push_back({1, 2, 1, kNone, conv(1, 1, 0, 0, 0, 0, 3, 0), ones(12)});
         return w.bytes();
       },
       "model needs too much memory"},
      {"two-channel output", with([](Writer& w) {
         w.ops[0].params[7] = 2, w.ops[0].weights = ones(8);
       }),
       "model output must be one mask in the input size"},
      {"output of another size", with([](Writer& w) {
         w.ops[0].params = conv(1, 2, 0, 0, 0, 0, 1, 3);
       }),
       "model output must be one mask in the input size"},
      {"ten conv parameters", with([](Writer& w) { w.ops[0].params.push_back(99); }), "loaded"},
      {"odd weights with padding", with([](Writer& w) {
         w.tensors = 3, w.output = 2, w.ops[0].params[8] = 0;
         w.ops.push_back(Record{6, 2, 1, kNone, {}, ones(1)});
       }),
       "loaded"},
      {"mul by pooled", with([](Writer& w) {
         w.tensors = 4, w.output = 3;
         w.ops[0].params[8] = 0;
         w.ops.push_back(Record{9, 2, 1, kNone, {}, {}});
         w.ops.push_back(Record{5, 3, 1, 2, {3}, ones(1)});
       }),
       "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file()), c.want) << c.name;
}

TEST(ModelFormat, ShapesAndHalfFloats) {
  // Resize by 1.5 of a height of 9: 13.5 rounds away from zero to 14.
  Writer w;
  w.height = 9, w.width = 4, w.tensors = 4, w.output = 3;
  w.ops.push_back({10, 1, 0, kNone, {1500, 1000}, {}});
  w.ops.push_back({1, 2, 1, kNone, conv(1, 1, 0, 0, 0, 0, 1, 0), ones(4)});
  w.ops.push_back({10, 3, 2, kNone, {643, 1000}, {}});  // 14 * 0.643 = 9.002 -> 9
  auto m = Model::parse(w.bytes());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->shapes[1], (Shape{14, 4, 3}));
  EXPECT_FLOAT_EQ(m->ops[0].scale_y, 14.0f / 9.0f);
  EXPECT_EQ(m->buffer_floats(), 9u * 4 * 3 + 14 * 4 * 3 + 14 * 4 + 9 * 4);
  // Binary16: normal, subnormal (normalised), infinity and NaN with the mantissa kept.
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E01)));
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(0x7E01)) & 0x7FFFFF, 0x201u << 13);
}

TEST(Inference, RedPixelsAreThePerson) {
  auto m = Model::parse(osegtest::red_is_person(2, 3).bytes());
  ASSERT_TRUE(m) << m.error();
  auto in = m->input();
  ASSERT_EQ(in.size(), 18u);
  float pixels[6][3] = {{1, 0, 0}, {0.9f, 0.1f, 0.1f}, {1, 1, 1}, {0, 0, 0}, {0, 0, 1}, {0.5f, 0.5f, 0.5f}};
  for (int i = 0; i < 6; ++i) std::copy_n(pixels[i], 3, &in[i * 3]);
  auto mask = m->run();
  ASSERT_EQ(mask.size(), 6u);
  EXPECT_GT(mask[0], 0.99f);
  EXPECT_GT(mask[1], 0.98f);
  for (int i = 2; i < 6; ++i) EXPECT_LT(mask[i], 0.02f) << i;
  // Bias plus one dot product: 12 - 4 = 8.
  EXPECT_FLOAT_EQ(mask[0], 1.0f / (1.0f + std::exp(-8.0f)));
}

// A model of every kind with seeded weights.
Writer mixed_model() {
  SeededWeights wts(11);
  Writer w;
  w.height = 8, w.width = 8, w.tensors = 12, w.output = 11;
  w.ops = {
      {1, 1, 0, kNone, conv(3, 2, 0, 0, 1, 1, 4, 2), wts((9 * 3 + 1) * 4)},    // 4x4x4 hard-swish
      {2, 2, 1, kNone, {3, 3, 1, 1, 1, 1, 1, 1}, wts((9 + 1) * 4)},          // dw, ReLU
      {9, 3, 2, kNone, {}, {}},                                               // 1x1x4
      {1, 4, 3, kNone, conv(1, 1, 0, 0, 0, 0, 4, 3), wts(5 * 4)},             // sigmoid gate
      {5, 5, 2, 4, {0}, {}},
      {4, 6, 5, 1, {1}, {}},
      {10, 7, 6, kNone, {2000, 2000}, {}},                                     // 8x8x4
      {1, 8, 7, kNone, conv(3, 2, 0, 0, 1, 1, 4, 0), wts((9 * 4 + 1) * 4)},    // 4x4x4
      {11, 9, 8, kNone, {std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(0.1f)}, {}},
      {7, 10, 9, kNone, {}, {}},
      {3, 11, 10, kNone, {2, 2, 2, 1, 3}, wts((4 * 4 + 1) * 1)},               // 8x8x1
  };
  return w;
}

// Straightforward evaluation in the documented order of operations: every tensor.
std::vector<std::vector<float>> reference_tensors(const Model& m, const std::vector<float>& input) {
  std::vector<std::vector<float>> t(m.shapes.size());
  t[0] = input;
  auto act = [](float x, Activation a) {
    switch (a) {
      case Activation::Relu: return x > 0.0f ? x : 0.0f;
      case Activation::HardSwish: return x * (std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f);
      case Activation::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
      default: return x;
    }
  };
  for (const Op& op : m.ops) {
    const Shape si = m.shapes[op.in], so = m.shapes[op.out];
    const auto& in = t[op.in];
    auto& out = t[op.out];
    out.assign(so.count(), 0.0f);
    auto I = [&](uint32_t y, uint32_t x, uint32_t c) { return in[(y * si.w + x) * si.c + c]; };
    auto O = [&](uint32_t y, uint32_t x, uint32_t c) -> float& { return out[(y * so.w + x) * so.c + c]; };
    const auto& w = op.weights;
    switch (op.kind) {
      case OpKind::Conv:
      case OpKind::DepthwiseConv: {
        bool dw = op.kind == OpKind::DepthwiseConv;
        for (uint32_t oy = 0; oy < so.h; ++oy)
          for (uint32_t ox = 0; ox < so.w; ++ox)
            for (uint32_t co = 0; co < so.c; ++co) {
              float acc = w[op.kh * op.kw * (dw ? so.c : si.c * so.c) + co];
              for (uint32_t ky = 0; ky < op.kh; ++ky)
                for (uint32_t kx = 0; kx < op.kw; ++kx) {
                  int iy = int(oy * op.stride + ky) - int(op.pad_top), ix = int(ox * op.stride + kx) - int(op.pad_left);
                  if (iy < 0 || ix < 0 || iy >= int(si.h) || ix >= int(si.w)) continue;
                  if (dw)
                    acc = acc + I(iy, ix, co) * w[(ky * op.kw + kx) * so.c + co];
                  else
                    for (uint32_t ci = 0; ci < si.c; ++ci)
                      acc = acc + I(iy, ix, ci) * w[((ky * op.kw + kx) * si.c + ci) * so.c + co];
                }
              O(oy, ox, co) = act(acc, op.act);
            }
        break;
      }
      case OpKind::TransposedConv:
        for (uint32_t oy = 0; oy < so.h; ++oy)
          for (uint32_t ox = 0; ox < so.w; ++ox)
            for (uint32_t co = 0; co < so.c; ++co) {
              uint32_t iy = oy / op.stride, ix = ox / op.stride, ky = oy % op.stride, kx = ox % op.stride;
              float acc = w[op.kh * op.kw * si.c * so.c + co];
              for (uint32_t ci = 0; ci < si.c; ++ci)
                acc = acc + I(iy, ix, ci) * w[((ky * op.kw + kx) * si.c + ci) * so.c + co];
              O(oy, ox, co) = act(acc, op.act);
            }
        break;
      case OpKind::Add:
      case OpKind::Mul: {
        const auto& b = t[*op.in2];
        for (size_t i = 0; i < out.size(); ++i) {
          float v = b.size() == in.size() ? b[i] : b[i % si.c];
          out[i] = act(op.kind == OpKind::Add ? in[i] + v : in[i] * v, op.act);
        }
        break;
      }
      case OpKind::HardSwish:
        for (size_t i = 0; i < out.size(); ++i) out[i] = act(in[i], Activation::HardSwish);
        break;
      case OpKind::GlobalAvgPool:
        for (uint32_t c = 0; c < si.c; ++c) {
          float s = 0;
          for (uint32_t y = 0; y < si.h; ++y)
            for (uint32_t x = 0; x < si.w; ++x) s = s + I(y, x, c);
          out[c] = s / float(si.h * si.w);
        }
        break;
      case OpKind::Resize:
        for (uint32_t oy = 0; oy < so.h; ++oy)
          for (uint32_t ox = 0; ox < so.w; ++ox) {
            float sy = std::max((oy + 0.5f) / op.scale_y - 0.5f, 0.0f), sx = std::max((ox + 0.5f) / op.scale_x - 0.5f, 0.0f);
            uint32_t y0 = std::min(uint32_t(sy), si.h - 1), x0 = std::min(uint32_t(sx), si.w - 1);
            uint32_t y1 = std::min(y0 + 1, si.h - 1), x1 = std::min(x0 + 1, si.w - 1);
            float ty = sy - y0, tx = sx - x0;
            for (uint32_t c = 0; c < si.c; ++c)
              O(oy, ox, c) = I(y0, x0, c) * ((1 - tx) * (1 - ty)) + I(y0, x1, c) * (tx * (1 - ty)) +
                             I(y1, x0, c) * ((1 - tx) * ty) + I(y1, x1, c) * (tx * ty);
          }
        break;
      case OpKind::ScaleShift:
        for (size_t i = 0; i < out.size(); ++i) out[i] = op.offset + op.scale * in[i];
        break;
      default:
        ADD_FAILURE() << "kind not in the reference";
    }
  }
  return t;
}

std::vector<float> reference(const Model& m, const std::vector<float>& input) {
  return reference_tensors(m, input)[m.output];
}

std::vector<float> seeded_input(size_t n) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// One network walked fused and op by op on the same seeded input, with the
// reference's tensors; the fused walk `fused_runs` times (later runs must give
// the same as the first).
struct BothWalks {
  Model fused, plain;
  std::vector<std::vector<float>> want;
};

std::expected<BothWalks, std::string> walk_both(const Writer& w, size_t input_len, int fused_runs) {
  auto fused = Model::parse(w.bytes());
  if (!fused) return std::unexpected(fused.error());
  auto plain = Model::parse(w.bytes());
  plain->fused = false;
  auto input = seeded_input(input_len);
  std::copy(input.begin(), input.end(), fused->input().begin());
  std::copy(input.begin(), input.end(), plain->input().begin());
  for (int i = 0; i < fused_runs; ++i) fused->run();
  plain->run();
  auto want = reference_tensors(*plain, input);
  return BothWalks{std::move(*fused), std::move(*plain), std::move(want)};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// A tensor only rows or a ring saw: never written, the proof that the fused walk ran.
bool untouched(const std::vector<float>& a) {
  return std::all_of(a.begin(), a.end(), [](float x) { return x == 0; });
}

TEST(Inference, MatchesTheReferenceAndRepeats) {
  auto m = Model::parse(mixed_model().bytes());
  ASSERT_TRUE(m) << m.error();
  auto input = seeded_input(8 * 8 * 3);
  std::copy(input.begin(), input.end(), m->input().begin());
  std::vector<float> first(m->run().begin(), m->run().end());
  auto want = reference(*m, input);
  ASSERT_EQ(first.size(), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(first[i], want[i]) << i;
  std::copy(input.begin(), input.end(), m->input().begin());
  auto again = m->run();
  EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin()));
}

// A 1 x 1 convolution feeding a depthwise one runs row by row through a ring
// of rows (or, when another op reads its result, into that tensor), an Add or
// Mul right after on each depthwise row: each case against the ops run one by
// one and the reference, on sizes whose rows and columns end in partial
// blocks, with one row or column, strides 1 to 3 and the padding at the edges.
TEST(Inference, FusedRowsMatchSeparateOps) {
  struct Case {
    uint32_t h, w, ce, kh, kw, s, pt, pl, pb, pr;
  } cases[] = {
      {1, 1, 5, 3, 3, 1, 1, 1, 1, 1},    // one pixel: only the centre tap
      {1, 9, 12, 3, 3, 2, 1, 1, 1, 1},   // one row, stride 2
      {7, 1, 19, 3, 3, 2, 1, 1, 1, 1},   // one column
      {6, 13, 16, 3, 3, 1, 1, 1, 1, 1},
      {9, 11, 24, 5, 5, 2, 1, 1, 2, 2},
      {8, 10, 9, 5, 5, 1, 2, 2, 2, 2},
      {6, 7, 20, 3, 3, 2, 0, 0, 0, 0},   // the last input row feeds no output row
      {7, 8, 6, 2, 2, 3, 1, 0, 0, 1},    // stride above the kernel: rows skipped
      {5, 12, 11, 3, 1, 1, 2, 0, 2, 0},  // a column kernel, pads top and bottom only
  };
  SeededWeights wts(7);
  enum Variant { kRing, kShared, kPostShared, kPostRing };
  for (const Case& c : cases)
    for (Variant v : {kRing, kShared, kPostShared, kPostRing}) {
      const uint32_t oh = (c.h + c.pt + c.pb - c.kh) / c.s + 1, ow = (c.w + c.pl + c.pr - c.kw) / c.s + 1;
      if (v >= kPostShared && (oh != c.h || ow != c.w)) continue;  // the post op needs the depthwise size kept
      SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << " ce " << c.ce << " k " << c.kh << "x" << c.kw
                                      << " s " << c.s << " variant " << int(v));
      const auto pw = [&](uint32_t out, uint32_t in, uint32_t ci) {
        return Record{1, out, in, kNone, conv(1, 1, 0, 0, 0, 0, c.ce, 2), wts((ci + 1) * c.ce)};  // hard-swish
      };
      const auto dw = [&](uint32_t out, uint32_t in) {
        return Record{2, out, in, kNone, {c.kh, c.kw, c.s, c.pt, c.pl, c.pb, c.pr, 1}, wts((c.kh * c.kw + 1) * c.ce)};
      };
      Writer w;
      w.height = c.h, w.width = c.w;
      std::vector<uint32_t> whole, unwritten;  // tensors to compare; tensors only rows or a ring saw
      switch (v) {
        case kRing:  // t1 = 1 x 1, t2 = depthwise of t1
          w.ops = {pw(1, 0, 3), dw(2, 1)};
          whole = {2}, unwritten = {1};
          break;
        case kShared:  // t3 = mean of t1 as well
          w.ops = {pw(1, 0, 3), dw(2, 1), {9, 3, 1, kNone, {}, {}}};
          whole = {1, 2, 3};
          break;
        case kPostShared:  // t3 = t2 * t1
          w.ops = {pw(1, 0, 3), dw(2, 1), {5, 3, 2, 1, {0}, {}}};
          whole = {1, 3}, unwritten = {2};
          break;
        case kPostRing:  // t1 = 1 x 1 of the input, t2 = 1 x 1 of t1, t3 = depthwise of t2, t4 = t1 + t3 (ReLU)
          w.ops = {pw(1, 0, 3), pw(2, 1, c.ce), dw(3, 2), {4, 4, 1, 3, {1}, {}}};
          whole = {1, 4}, unwritten = {2, 3};
          break;
      }
      w.tensors = uint32_t(w.ops.size()) + 2, w.output = w.tensors - 1;
      w.ops.push_back({1, w.output, 0, kNone, conv(1, 1, 0, 0, 0, 0, 1, 3), wts(4)});  // the mask, from the input
      // Twice fused: the ring's rows from the first run must not matter.
      auto r = walk_both(w, size_t(c.h) * c.w * 3, 2);
      ASSERT_TRUE(r) << r.error();
      for (uint32_t t : whole) {
        EXPECT_TRUE(same_bits(r->plain.buffers[t], r->want[t])) << "op by op, tensor " << t;
        EXPECT_TRUE(same_bits(r->fused.buffers[t], r->want[t])) << "fused, tensor " << t;
      }
      for (uint32_t t : unwritten) EXPECT_TRUE(untouched(r->fused.buffers[t])) << "tensor " << t;
    }
}

// A Resize whose rows feed a 1 x 1 convolution at once, against the ops one by
// one and the reference; when another op reads the resized tensor it is kept.
TEST(Inference, ResizedRowsFeedTheConvolution) {
  struct Case {
    uint32_t h, w, sy, sx, co;
  } cases[] = {{5, 7, 2000, 2000, 16}, {9, 3, 1500, 700, 5}, {1, 11, 3000, 500, 9}, {6, 1, 500, 4000, 12}};
  SeededWeights wts(5);
  for (const Case& c : cases)
    for (bool shared : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << " by " << c.sy << "/" << c.sx << (shared ? " shared" : ""));
      // t1 = resize of the input, t2 = 1 x 1 of t1 (hard-swish), [t3 = mean of t1], mask = 1 x 1 of the input.
      Writer w;
      w.height = c.h, w.width = c.w;
      w.ops = {{10, 1, 0, kNone, {c.sy, c.sx}, {}}, {1, 2, 1, kNone, conv(1, 1, 0, 0, 0, 0, c.co, 2), wts(4 * c.co)}};
      if (shared) w.ops.push_back({9, 3, 1, kNone, {}, {}});
      w.tensors = uint32_t(w.ops.size()) + 2, w.output = w.tensors - 1;
      w.ops.push_back({1, w.output, 0, kNone, conv(1, 1, 0, 0, 0, 0, 1, 3), wts(4)});
      auto r = walk_both(w, size_t(c.h) * c.w * 3, 1);
      ASSERT_TRUE(r) << r.error();
      for (uint32_t t : shared ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{2}) {
        EXPECT_TRUE(same_bits(r->plain.buffers[t], r->want[t])) << "op by op, tensor " << t;
        EXPECT_TRUE(same_bits(r->fused.buffers[t], r->want[t])) << "fused, tensor " << t;
      }
      if (!shared) EXPECT_TRUE(untouched(r->fused.buffers[1]));
    }
}

// An Add or Mul whose result only feeds the next Add, Mul or GlobalAvgPool runs
// in one pass with it: whole tensors, per-channel operands, the result first or
// second; when a later op reads the first result it is kept.
TEST(Inference, ChainedElementwiseOpsInOnePass) {
  struct Shape3 {
    uint32_t h, w, c;
  } shapes[] = {{1, 1, 5}, {3, 7, 12}, {5, 9, 16}, {2, 3, 19}};
  SeededWeights wts(9);
  // t1, t2: 1 x 1 of the input; t3 = mean of t1 (one value per channel); then t4, t5 (and t6).
  struct Chain {
    Record first, second;
    bool shared;
  } chains[] = {
      {{4, 4, 1, 2, {1}, {}}, {9, 5, 4, kNone, {}, {}}, false},   // t5 = mean of (t1 + t2, ReLU)
      {{5, 4, 1, 3, {0}, {}}, {4, 5, 4, 2, {0}, {}}, false},      // t5 = t1 * t3 + t2
      {{4, 4, 1, 2, {2}, {}}, {5, 5, 1, 4, {3}, {}}, false},      // t5 = sigmoid(t1 * hard-swish(t1 + t2))
      {{5, 4, 2, 3, {0}, {}}, {9, 5, 4, kNone, {}, {}}, false},   // t5 = mean of t2 * t3
      {{4, 4, 1, 2, {0}, {}}, {9, 5, 4, kNone, {}, {}}, true},    // and t6 = t4 + t1: t4 kept
  };
  for (const auto& sh : shapes)
    for (size_t k = 0; k < std::size(chains); ++k) {
      SCOPED_TRACE(testing::Message() << sh.h << "x" << sh.w << "x" << sh.c << " chain " << k);
      const Chain& ch = chains[k];
      Writer w;
      w.height = sh.h, w.width = sh.w;
      w.ops = {{1, 1, 0, kNone, conv(1, 1, 0, 0, 0, 0, sh.c, 0), wts(4 * sh.c)},
               {1, 2, 0, kNone, conv(1, 1, 0, 0, 0, 0, sh.c, 0), wts(4 * sh.c)},
               {9, 3, 1, kNone, {}, {}},
               ch.first,
               ch.second};
      if (ch.shared) w.ops.push_back({4, 6, 4, 1, {0}, {}});
      w.tensors = uint32_t(w.ops.size()) + 2, w.output = w.tensors - 1;
      w.ops.push_back({1, w.output, 0, kNone, conv(1, 1, 0, 0, 0, 0, 1, 3), wts(4)});
      // Twice fused: the sums start again from zero.
      auto r = walk_both(w, size_t(sh.h) * sh.w * 3, 2);
      ASSERT_TRUE(r) << r.error();
      for (uint32_t t : ch.shared ? std::vector<uint32_t>{4, 5, 6} : std::vector<uint32_t>{5}) {
        EXPECT_TRUE(same_bits(r->plain.buffers[t], r->want[t])) << "op by op, tensor " << t;
        EXPECT_TRUE(same_bits(r->fused.buffers[t], r->want[t])) << "fused, tensor " << t;
      }
      if (!ch.shared) EXPECT_TRUE(untouched(r->fused.buffers[4]));
    }
}

// The general built-in network, with every fused walk it takes, bit for bit.
TEST(Inference, GeneralBuiltInMatchesTheReference) {
  auto m = Model::parse(builtin_model_file(ModelKind::General));
  ASSERT_TRUE(m) << m.error();
  auto input = seeded_input(m->input().size());
  std::copy(input.begin(), input.end(), m->input().begin());
  auto mask = m->run();
  auto want = reference(*m, input);
  ASSERT_EQ(mask.size(), want.size());
  EXPECT_EQ(std::memcmp(mask.data(), want.data(), want.size() * 4), 0);
}

TEST(Inference, ResizeEdgeRules) {
  // A 32-wide row halved to 16 and doubled back.
  Writer w;
  w.height = 1, w.width = 32, w.tensors = 4, w.output = 3;
  w.ops.push_back({10, 1, 0, kNone, {1000, 500}, {}});
  w.ops.push_back({10, 2, 1, kNone, {1000, 2000}, {}});
  w.ops.push_back({1, 3, 2, kNone, conv(1, 1, 0, 0, 0, 0, 1, 0), {1, 0, 0, 0}});
  auto m = Model::parse(w.bytes());
  ASSERT_TRUE(m) << m.error();
  m->fused = false;  // the resized tensors are read below, so op by op
  auto in = m->input();
  for (uint32_t x = 0; x < 32; ++x) in[x * 3] = float(x);
  m->run();
  const auto& half = m->buffers[1];  // each the mean of columns 2k, 2k+1
  const auto& twice = m->buffers[2];
  EXPECT_EQ(half[0], 0.5f);
  EXPECT_EQ(half[15 * 3], 30.5f);
  EXPECT_EQ(twice[0], half[0]);             // column 0: the edge alone
  EXPECT_EQ(twice[31 * 3], half[15 * 3]);   // column 31: the edge alone
  EXPECT_EQ(twice[1 * 3], half[0] * 0.75f + half[3] * 0.25f);
}

TEST(Inference, EightLaneKernelsGiveTheSameBits) {
  const char* out = std::getenv("OD_SEG_MASK_OUT");
  // 43 and 21 channels walk the 32/16/8/4-lane blocks and the single tails; 10 x 6
  // pixels give rows of four (4 lanes) or six (8 lanes) pixels together beside
  // single border pixels, for the 3 x 3 and the 5 x 5 kernels.
  Writer w;
  w.height = 6, w.width = 10, w.tensors = 5, w.output = 4;
  SeededWeights wts(2);
  w.ops = {{1, 1, 0, kNone, conv(3, 1, 1, 1, 1, 1, 43, 2), wts((27 + 1) * 43)},
           {2, 2, 1, kNone, {5, 5, 1, 2, 2, 2, 2, 1}, wts((25 + 1) * 43)},
           {1, 3, 2, kNone, conv(1, 1, 0, 0, 0, 0, 21, 1), wts((43 + 1) * 21)},
           {1, 4, 3, kNone, conv(3, 1, 1, 1, 1, 1, 1, 3), wts((9 * 21 + 1) * 1)}};
  auto m = Model::parse(w.bytes());
  ASSERT_TRUE(m) << m.error();
  auto input = seeded_input(6 * 10 * 3);
  std::copy(input.begin(), input.end(), m->input().begin());
  auto mask = m->run();
  std::vector<float> mine(mask.begin(), mask.end());
  auto want = reference(*m, input);
  ASSERT_EQ(mine.size(), want.size());
  for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(mine[i]), std::bit_cast<uint32_t>(want[i])) << i;
  if (out) {
    // The child: write the mask computed with the kernels this process chose.
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(mine.data()), mine.size() * 4);
    return;
  }
  if (!avx2_enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  auto dir = std::filesystem::temp_directory_path() / ("od-seg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "mask").string();
  pid_t pid = testsupport::exec_child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=Inference.EightLaneKernelsGiveTheSameBits:Inference.FusedRowsMatchSeparateOps:"
       "Inference.GeneralBuiltInMatchesTheReference:Inference.ResizedRowsFeedTheConvolution:"
       "Inference.ChainedElementwiseOpsInOnePass"},
      {"OD_SEG_NO_AVX2=", "OD_SEG_MASK_OUT=" + file}, (dir / "log").string(), (dir / "log").string());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<float> plain(mine.size());
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(plain.data()), plain.size() * 4);
  std::filesystem::remove_all(dir);
  for (size_t i = 0; i < mine.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(mine[i]), std::bit_cast<uint32_t>(plain[i])) << i;
}

}  // namespace
