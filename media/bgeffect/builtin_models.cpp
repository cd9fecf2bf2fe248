/*
 * Builds an encoder-decoder network as bytes in memory: a header, then one record per op with its
 * parameters and half-float weights. The weights come from a fixed-seed generator, not from
 * training, so a kind gives the same bytes on each call. Builder tracks the channels of each
 * tensor and derives weight counts from them; op methods return the index of the tensor they
 * write, which later ops take as input. Records are written in call order, so reordering calls
 * changes both indices and weights.
 */
#include "media/bgeffect/builtin_models.hpp"

#include <bit>

namespace bgeffect::net {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
enum : uint32_t { kConv = 1, kDw = 2, kTConv = 3, kAdd = 4, kMul = 5, kPool = 9, kResize = 10 };
enum : uint32_t { kNoAct = 0, kRelu = 1, kHs = 2, kSig = 3 };

uint16_t to_half(float f) {
  uint32_t b = std::bit_cast<uint32_t>(f);
  uint32_t sign = (b >> 16) & 0x8000;
  int32_t exp = int32_t((b >> 23) & 0xFF) - 127 + 15;
  uint32_t man = b & 0x7FFFFF;
  if (exp <= 0) return uint16_t(sign);  // the seeded weights are never that small
  if (exp >= 31) return uint16_t(sign | 0x7C00);
  return uint16_t(sign | uint32_t(exp) << 10 | man >> 13);
}

class Builder {
 public:
  Builder(uint32_t h, uint32_t w) {
    u32(0x4745534F);  // "OSEG"
    // These counts are written before any op exists and must match builtin_model_file: its chain
    // makes 92 ops, so with input tensor 0 there are 93 tensors and the last has index 92.
    u32(1), u32(3), u32(h), u32(w), u32(93), u32(92), u32(92);
    channels_.push_back(3);
  }

  // Each op writes the next tensor; returns its index.
  uint32_t conv(uint32_t in, uint32_t k, uint32_t s, uint32_t pt, uint32_t pl, uint32_t pb, uint32_t pr,
                uint32_t co, uint32_t act) {
    // One bias per output channel is included: the first layer has (3 * 3 * 3 + 1) * 16 = 448
    // weights.
    return op(kConv, in, kNone, {k, k, s, pt, pl, pb, pr, co, act}, (k * k * channels_[in] + 1) * co, co);
  }
  uint32_t pw(uint32_t in, uint32_t co, uint32_t act) { return conv(in, 1, 1, 0, 0, 0, 0, co, act); }
  uint32_t dw(uint32_t in, uint32_t k, uint32_t s, uint32_t pt, uint32_t pl, uint32_t pb, uint32_t pr,
              uint32_t act) {
    // Depthwise: one k x k filter and one bias per channel, so 16 channels with k = 3 need 160
    // weights.
    return op(kDw, in, kNone, {k, k, s, pt, pl, pb, pr, act}, (k * k + 1) * channels_[in], channels_[in]);
  }
  uint32_t add(uint32_t a, uint32_t b) { return op(kAdd, a, b, {kNoAct}, 0, channels_[a]); }
  uint32_t mul(uint32_t a, uint32_t b) { return op(kMul, a, b, {kNoAct}, 0, channels_[a]); }
  uint32_t pool(uint32_t in) { return op(kPool, in, kNone, {}, 0, channels_[in]); }
  uint32_t resize2(uint32_t in) { return op(kResize, in, kNone, {2000, 2000}, 0, channels_[in]); }
  uint32_t tconv(uint32_t in, uint32_t s, uint32_t co, uint32_t act) {
    return op(kTConv, in, kNone, {s, s, s, co, act}, (s * s * channels_[in] + 1) * co, co);
  }
  // Squeeze and excitation: pool, narrow with ReLU, widen with sigmoid, gate.
  uint32_t se(uint32_t in, uint32_t width) {
    uint32_t g = pw(pw(pool(in), width, kRelu), channels_[in], kSig);
    return mul(in, g);
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  uint32_t op(uint32_t code, uint32_t in, uint32_t in2, std::vector<uint32_t> params, uint32_t weights,
              uint32_t out_channels) {
    // The new tensor's index is the number of tensors so far; tensor 0 is the 3-channel input.
    uint32_t out = uint32_t(channels_.size());
    channels_.push_back(out_channels);
    u32(code), u32(out), u32(in), u32(in2), u32(uint32_t(params.size()));
    for (uint32_t p : params) u32(p);
    u32(weights);
    for (uint32_t i = 0; i < weights; ++i) {
      // Small seeded values keep the activations in range through the deep chain.
      seed_ = seed_ * 1664525u + 1013904223u;
      // The top 24 bits give 0 up to just under 1, so v lies from -0.125 to just under 0.125.
      // Values near zero, negative ones too, become 0.001, which to_half can hold as a normal
      // number.
      float v = (float(seed_ >> 8) / 16777216.0f - 0.5f) * 0.25f;
      if (v > -0.001f && v < 0.001f) v = 0.001f;
      uint16_t hv = to_half(v);
      bytes_.push_back(uint8_t(hv)), bytes_.push_back(uint8_t(hv >> 8));
    }
    // An odd count of 2-byte weights gets one zero pair, so the next record starts on a 4-byte
    // boundary; the final tconv has (2 * 2 * 16 + 1) * 1 = 65.
    if (weights % 2) bytes_.push_back(0), bytes_.push_back(0);
    return out;
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
  }

  uint32_t seed_ = 0;
  std::vector<uint32_t> channels_;
  std::vector<uint8_t> bytes_;

 public:
  // Must come before the first op, since op draws weights as it writes.
  void seed(uint32_t s) { seed_ = s; }
};

// Inverted residual with a 5 x 5 depthwise stage and squeeze-excitation.
uint32_t block5(Builder& b, uint32_t in, uint32_t wide, uint32_t se_width) {
  uint32_t e = b.pw(in, wide, kHs);
  uint32_t d = b.dw(e, 5, 1, 2, 2, 2, 2, kHs);
  uint32_t p = b.pw(b.se(d, se_width), 32, kNoAct);
  return b.add(p, in);
}

// Decoder stage: gate the skip tensor by the pooled sum, then a residual 3 x 3.
uint32_t fuse(Builder& b, uint32_t skip, uint32_t up, uint32_t ch) {
  uint32_t sum = b.add(skip, up);
  uint32_t g = b.pw(b.pw(b.pool(sum), ch, kRelu), ch, kSig);
  uint32_t f = b.add(b.mul(skip, g), up);
  uint32_t r = b.pw(f, ch, kRelu);
  return b.add(r, b.dw(r, 3, 1, 1, 1, 1, 1, kRelu));
}

}  // namespace

std::vector<uint8_t> builtin_model_file(ModelKind kind) {
  bool general = kind == ModelKind::General;
  Builder b(general ? 256 : 144, 256);
  b.seed(general ? 0x5EED0001u : 0x5EED0002u);
  // Stride 2 with one padded row below halves exactly: (256 + 1 - 3) / 2 + 1 = 128. The four such
  // stages take a height of 256 to 16 and one of 144 to 9.
  uint32_t t1 = b.conv(0, 3, 2, 0, 0, 1, 1, 16, kHs);
  uint32_t t3 = b.dw(b.pw(t1, 16, kRelu), 3, 2, 0, 0, 1, 1, kRelu);
  uint32_t t8 = b.pw(b.se(t3, 8), 16, kNoAct);
  uint32_t t11 = b.pw(b.dw(b.pw(t8, 72, kRelu), 3, 2, 0, 0, 1, 1, kRelu), 24, kNoAct);
  uint32_t t14 = b.pw(b.dw(b.pw(t11, 88, kRelu), 3, 1, 1, 1, 1, 1, kRelu), 24, kNoAct);
  uint32_t t15 = b.add(t14, t11);
  uint32_t t17 = b.dw(b.pw(t15, 96, kHs), 5, 2, 1, 1, 2, 2, kHs);
  uint32_t t22 = b.pw(b.se(t17, 24), 32, kNoAct);
  uint32_t t30 = block5(b, t22, 128, 32);
  uint32_t t38 = block5(b, t30, 128, 32);
  uint32_t t46 = block5(b, t38, 96, 24);
  uint32_t t54 = block5(b, t46, 96, 24);
  uint32_t t55 = b.pool(t54);
  uint32_t t56 = b.pw(t54, 128, kRelu);
  uint32_t t57 = b.pw(t55, 128, kSig);
  uint32_t t58 = b.mul(t56, t57);
  uint32_t t60 = b.pw(b.resize2(t58), 24, kNoAct);
  // The skips are joined in reverse order, t15, t8, then t1, so each meets an upsampled tensor of
  // its own size; t60, t71 and t82 first bring the channels to 24, 16 and 16.
  uint32_t t69 = fuse(b, t15, t60, 24);
  uint32_t t71 = b.pw(b.resize2(t69), 16, kNoAct);
  uint32_t t80 = fuse(b, t8, t71, 16);
  uint32_t t82 = b.pw(b.resize2(t80), 16, kNoAct);
  uint32_t t91 = fuse(b, t1, t82, 16);
  b.tconv(t91, 2, 1, kSig);
  return b.take();
}

}  // namespace bgeffect::net
