// Camera frame conversions: row padding removed, crop to the wanted aspect and
// area-average scaling, for NV12 and packed RGB. Pure functions; each writes a
// complete picture into a caller-owned buffer (allocation reused) or returns
// false and leaves it untouched.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace meetcam {

bool pack_nv12(std::span<const uint8_t> src, uint32_t stride, uint32_t width, uint32_t height,
               std::vector<uint8_t>& out);

// Centred crop to the target's aspect, then area average (2:1 has a fast path).
bool scale_nv12(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, uint32_t dst_width,
                uint32_t dst_height, std::vector<uint8_t>& out);

// Packed RGB: centred crop and area average per byte, then NV12.
bool convert_rgb_frame(std::span<const uint8_t> rgb, uint32_t src_width, uint32_t src_height, uint32_t dst_width,
                       uint32_t dst_height, std::vector<uint8_t>& out);

// A crop of a packed NV12 picture: luma offsets and even luma size, chroma offsets
// (pairs, chroma rows) and chroma size.
struct Nv12Crop {
  uint32_t x0 = 0, y0 = 0, cw = 0, ch = 0;     // luma, cw/ch even
  uint32_t cx0 = 0, cy0 = 0, cpw = 0, cph = 0;  // chroma
};

// Scales the crop of a packed NV12 picture (src_width x src_height, chroma rows
// src_width bytes apart) to dst_width x dst_height. `crop` must lie inside the
// picture; `allow_fast` lets an exact 2:1 crop take the division-free path.
bool scale_nv12_crop(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, const Nv12Crop& crop,
                     uint32_t dst_width, uint32_t dst_height, std::vector<uint8_t>& out, bool allow_fast = true);

}  // namespace meetcam
