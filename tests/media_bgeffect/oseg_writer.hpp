// Writes OSEG segmentation models for tests: a header and op records with
// binary16 weights, with knobs to make broken files.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace osegtest {

inline uint16_t to_half(float f) {
  uint32_t b = std::bit_cast<uint32_t>(f);
  uint32_t sign = (b >> 16) & 0x8000;
  int32_t exp = int32_t((b >> 23) & 0xFF) - 127 + 15;
  uint32_t man = b & 0x7FFFFF;
  if (((b >> 23) & 0xFF) == 0xFF) return uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
  if (exp >= 31) return uint16_t(sign | 0x7C00);
  if (exp <= 0) {
    if (exp < -10) return uint16_t(sign);
    man |= 0x800000;
    uint32_t shift = uint32_t(14 - exp);
    uint32_t h = man >> shift;
    if ((man >> (shift - 1)) & 1) ++h;
    return uint16_t(sign | h);
  }
  uint32_t h = sign | uint32_t(exp) << 10 | man >> 13;
  if (man & 0x1000) ++h;  // round half up on the dropped bits
  return uint16_t(h);
}

struct Record {
  uint32_t code = 1, out = 1, in = 0, in2 = 0xFFFFFFFFu;
  std::vector<uint32_t> params;
  std::vector<float> weights;
  bool pad = true;  // the 2 padding bytes after an odd weight count
};

struct Writer {
  char magic[4] = {'O', 'S', 'E', 'G'};
  uint32_t version = 1, channels = 3, height = 4, width = 4, tensors = 2, output = 1;
  int64_t op_count = -1;  // -1: the number of records
  std::vector<Record> ops;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(magic, magic + 4);
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    u32(version), u32(channels), u32(height), u32(width), u32(tensors), u32(output);
    u32(op_count < 0 ? uint32_t(ops.size()) : uint32_t(op_count));
    for (const auto& r : ops) {
      u32(r.code), u32(r.out), u32(r.in), u32(r.in2), u32(uint32_t(r.params.size()));
      for (uint32_t p : r.params) u32(p);
      u32(uint32_t(r.weights.size()));
      for (float w : r.weights) {
        uint16_t h = to_half(w);
        b.push_back(uint8_t(h)), b.push_back(uint8_t(h >> 8));
      }
      if (r.weights.size() % 2 && r.pad) b.push_back(0), b.push_back(0);
    }
    return b;
  }
};

// conv parameters: kh, kw, stride, pads (top, left, bottom, right), out channels, activation.
inline std::vector<uint32_t> conv(uint32_t k, uint32_t s, uint32_t t, uint32_t l, uint32_t bo, uint32_t r,
                                  uint32_t co, uint32_t act) {
  return {k, k, s, t, l, bo, r, co, act};
}

// 1x1 convolution + sigmoid marking red pixels as person.
inline Writer red_is_person(uint32_t h, uint32_t w) {
  Writer m;
  m.height = h, m.width = w, m.tensors = 2, m.output = 1;
  m.ops.push_back({1, 1, 0, 0xFFFFFFFFu, conv(1, 1, 0, 0, 0, 0, 1, 3), {12.0f, -12.0f, -12.0f, -4.0f}});
  return m;
}

}  // namespace osegtest
