// Conversion of X image rows (any TrueColor layout) into 4-byte BGRA or RGBA rows.
#pragma once

#include <cstddef>
#include <cstdint>

struct _XImage;

namespace platform::x11 {

struct PixelLayout {
  int bits_per_pixel = 32;  // 16, 24 or 32
  bool msb_first = false;   // image byte order
  uint32_t red_mask = 0xff0000;
  uint32_t green_mask = 0x00ff00;
  uint32_t blue_mask = 0x0000ff;
};

// The layout of an X image's rows.
PixelLayout layout_of(const _XImage& img);

// Converts `width` x `height` pixels from `src` (rows `src_pitch` bytes apart, `src_len` bytes in
// all) into `dst` (rows `dst_pitch` bytes apart, `dst_len` bytes). Alpha is always 255.
// False, with nothing written, when a buffer is too short or the layout is not supported.
bool convert_rows(const uint8_t* src, size_t src_len, size_t src_pitch, const PixelLayout& layout,
                  uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len, size_t dst_pitch,
                  bool bgra);

}  // namespace platform::x11
