#include "platform/x11_pixels.hpp"

#include <X11/Xlib.h>

#include <bit>
#include <cstring>

namespace platform::x11 {

PixelLayout layout_of(const XImage& img) {
  PixelLayout l;
  l.bits_per_pixel = img.bits_per_pixel;
  l.msb_first = img.byte_order == MSBFirst;
  l.red_mask = uint32_t(img.red_mask);
  l.green_mask = uint32_t(img.green_mask);
  l.blue_mask = uint32_t(img.blue_mask);
  return l;
}

namespace {

struct Channel {
  int shift = 0;
  int bits = 0;
  uint32_t mask = 0;
};

Channel channel_of(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = std::countr_zero(mask);
  c.bits = std::popcount(mask);
  return c;
}

// Mask bits must be one contiguous run.
bool contiguous(uint32_t mask) {
  if (mask == 0) return false;
  uint32_t m = mask >> std::countr_zero(mask);
  return (m & (m + 1)) == 0;
}

inline uint8_t scale(uint32_t value, const Channel& c) {
  uint32_t v = (value & c.mask) >> c.shift;
  if (c.bits >= 8) return uint8_t(v >> (c.bits - 8));
  // Replicate the high bits so that full intensity stays 255.
  uint32_t out = v << (8 - c.bits);
  for (int have = c.bits; have < 8; have += c.bits) out |= out >> c.bits;
  return uint8_t(out);
}

inline uint32_t read_pixel(const uint8_t* p, int bytes, bool msb) {
  uint32_t v = 0;
  if (msb) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

// Source and destination never overlap (a server image into a frame buffer).
__attribute__((noinline)) void copy_opaque(const uint8_t* __restrict s, uint8_t* __restrict d, size_t pixels, uint32_t opaque) {
  for (size_t x = 0; x < pixels; ++x) {
    uint32_t v;
    std::memcpy(&v, s + 4 * x, 4);
    v |= opaque;
    std::memcpy(d + 4 * x, &v, 4);
  }
}

}  // namespace

bool convert_rows(const uint8_t* src, size_t src_len, size_t src_pitch, const PixelLayout& layout,
                  uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len, size_t dst_pitch,
                  bool bgra) {
  if (width == 0 || height == 0) return true;
  if (!src || !dst) return false;
  int bpp = layout.bits_per_pixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (!contiguous(layout.red_mask) || !contiguous(layout.green_mask) || !contiguous(layout.blue_mask))
    return false;
  size_t bytes = size_t(bpp / 8);
  size_t src_row = size_t(width) * bytes;
  size_t dst_row = size_t(width) * 4;
  if (src_pitch < src_row || dst_pitch < dst_row) return false;
  // Sizes are bounded by the buffers, so these products cannot wrap unnoticed.
  if (height - 1 > (SIZE_MAX - src_row) / src_pitch || height - 1 > (SIZE_MAX - dst_row) / dst_pitch)
    return false;
  if ((height - 1) * src_pitch + src_row > src_len) return false;
  if ((height - 1) * dst_pitch + dst_row > dst_len) return false;

  bool native_bgrx = bpp == 32 && !layout.msb_first && layout.red_mask == 0xff0000 &&
                     layout.green_mask == 0xff00 && layout.blue_mask == 0xff;
  if (native_bgrx) {
    // The server's bytes already are B, G, R, X. Whole pixels as 32-bit words, so that the
    // compiler turns the copy with opaque alpha into vector operations (a byte store per
    // pixel cost as much as the rest of a full-screen grab).
    constexpr uint32_t kOpaque = std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + y * src_pitch;
      uint8_t* d = dst + y * dst_pitch;
      if (bgra) {
        copy_opaque(s, d, width, kOpaque);
      } else {
        for (uint32_t x = 0; x < width; ++x) {
          d[4 * x + 0] = s[4 * x + 2];
          d[4 * x + 1] = s[4 * x + 1];
          d[4 * x + 2] = s[4 * x + 0];
          d[4 * x + 3] = 255;
        }
      }
    }
    return true;
  }

  Channel r = channel_of(layout.red_mask), g = channel_of(layout.green_mask), b = channel_of(layout.blue_mask);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    uint8_t* d = dst + y * dst_pitch;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v = read_pixel(s + x * bytes, int(bytes), layout.msb_first);
      uint8_t rr = scale(v, r), gg = scale(v, g), bb = scale(v, b);
      d[4 * x + 0] = bgra ? bb : rr;
      d[4 * x + 1] = gg;
      d[4 * x + 2] = bgra ? rr : bb;
      d[4 * x + 3] = 255;
    }
  }
  return true;
}

}  // namespace platform::x11
