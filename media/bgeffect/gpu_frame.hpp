// The frame path's arithmetic that needs no device: sizes, box radius and the
// uniform block.
#pragma once

#include <array>
#include <cstdint>

#include "media/bgeffect/gpu.hpp"

namespace bgeffect::gpu {

// Sizes of one resource set.
struct FrameSizes {
  uint32_t fw = 0, fh = 0, bw = 0, bh = 0, cw = 0, ch = 0;
};
FrameSizes frame_sizes(uint32_t w, uint32_t h);

// What a frame's uniform block is built from.
struct UniformInputs {
  uint32_t w = 0, h = 0, mw = 0, mh = 0;
  bool first = true, picture = false, preflip = false, use_change = false;
  float blur = 0.0f, wrap = 0.0f;  // blur strength (share of the width), light fringe
  MotionMargins margins;
  const Tuning* tuning = nullptr;
};
// The 160-byte uniform block the kernels read (std140 layout).
std::array<uint8_t, 160> uniform_block(const UniformInputs& in);
// Box-filter radius in quarter-size pixels for a blur strength s.
uint32_t box_radius(float s, uint32_t w, uint32_t bw, uint32_t bh);

}  // namespace bgeffect::gpu
