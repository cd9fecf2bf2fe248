// The capturer's current picture at a given size, as the encoder paths want it.
#pragma once

#include <cstdint>
#include <vector>

#include "media/capture/capturer.hpp"

namespace hostside {

// Packed RGB of width x height: the capturer's ready-made picture of that size when it
// has one, else its current frame box-scaled. Empty when the capturer holds no picture.
std::vector<uint8_t> rgb_frame(capture::Capturer& capturer, uint32_t width, uint32_t height);

// NV12 of width x height into `out` (its content replaced): the capturer's ready-made
// NV12 picture when it has one, else rgb_frame converted. False (out empty) when the
// capturer holds no picture.
bool nv12_frame(capture::Capturer& capturer, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace hostside
