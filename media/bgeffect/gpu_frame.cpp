// The frame path's arithmetic that needs no device: sizes, taps, box radius and
// the uniform block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/bgeffect/gpu_frame.hpp"

namespace bgeffect::gpu {
namespace {

// The negated test also catches NaN, which becomes 0. Both ends are clamped first because casting
// a float outside the integer's range is undefined.
uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return uint32_t(v);
}

int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int32_t(v);
}

// Appends four-byte values with no bounds check, so the calls in uniform_block must add up to
// exactly 40, which fills the 160 bytes.
struct Writer {
  std::array<uint8_t, 160> bytes{};
  size_t at = 0;
  void u32(uint32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
    at += 4;
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void f32(float v) {
    std::memcpy(bytes.data() + at, &v, 4);
    at += 4;
  }
};

}  // namespace

FrameSizes frame_sizes(uint32_t w, uint32_t h) {
  FrameSizes s;
  s.fw = std::min<uint32_t>(w, 640);
  s.fh = w ? std::max<uint32_t>(2, saturate_u32(std::round((float(h) * float(s.fw)) / float(w)))) : 2;
  s.bw = w / 4;
  s.bh = h / 4;
  s.cw = (w + 7) / 8;
  s.ch = (h + 7) / 8;
  return s;
}

uint32_t box_radius(float s, uint32_t w, uint32_t bw, uint32_t bh) {
  float sigma = std::max((s * float(w)) * 0.25f, 0.5f);
  // Picks a box about as wide as the Gaussian's spread needs. With s 0.02 and w 1280, sigma is
  // 6.4, the root 12.84, n 13 and r 6. The last line keeps r within half the shorter side.
  uint32_t n = std::max<uint32_t>(saturate_u32(std::round(std::sqrt(((12.0f * sigma) * sigma) / 3.0f + 1.0f))), 1);
  uint32_t r = std::max<uint32_t>(n / 2, 1);
  return std::min(r, std::min(bw, bh) / 2);
}

std::array<uint8_t, 160> uniform_block(const UniformInputs& in) {
  static const Tuning defaults;
  const Tuning& t = in.tuning ? *in.tuning : defaults;
  FrameSizes s = frame_sizes(in.w, in.h);
  float sx = in.mw ? (float(s.fw) * 1.1f) / float(in.mw) : 0.0f;
  float sy = in.mh ? (float(s.fh) * 1.1f) / float(in.mh) : 0.0f;
  uint32_t cap = std::min(in.w, in.h) / 4;
  Writer o;
  // The write order from here on is the member order of the uniform block U in gpu_kernels.cpp;
  // change both together.
  for (uint32_t v : {in.w, in.h, in.mw, in.mh, s.fw, s.fh, s.bw, s.bh}) o.u32(v);
  o.f32(t.kante_von);
  o.f32(t.kante_bis);
  o.f32(t.glaettung_schwelle);
  o.f32(t.glaettung_anteil);
  o.u32(in.first ? 1 : 0);
  o.u32(in.picture ? 1 : 0);
  o.u32(in.picture && in.preflip ? 1 : 0);
  o.u32(box_radius(in.blur, in.w, s.bw, s.bh));
  o.f32(in.wrap);
  o.f32(2048.0f);
  o.f32(34.72222f);
  o.f32(1.0f / 2048.0f);
  // Starts at byte 80, a multiple of 16 as std140 wants for an ivec4. With fw 640 and mw 256, sx
  // is 2.75 and the taps are -6, -3, 0, 3 and later 6.
  for (float f : {-2.0f * sx, -sx, 0.0f, sx}) o.i32(saturate_i32(std::round(f)));
  for (float f : {-2.0f * sy, -sy, 0.0f, sy}) o.i32(saturate_i32(std::round(f)));
  o.i32(saturate_i32(std::round(2.0f * sx)));
  o.i32(saturate_i32(std::round(2.0f * sy)));
  o.i32(in.margins.shift_x);
  o.i32(in.margins.shift_y);
  for (uint32_t m : {in.margins.margin_left, in.margins.margin_right, in.margins.margin_up, in.margins.margin_down})
    o.u32(std::min(m, cap));
  o.u32(s.cw);
  o.u32(s.ch);
  o.u32(8);
  o.u32(in.use_change ? 1 : 0);
  return o.bytes;
}

}  // namespace bgeffect::gpu
