// Fitting a picture to the camera's size: crop to the target's aspect, the cut
// margin placed by two position values, then scale.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bgeffect::compose {

// Position 0 keeps the left (top) edge, 1 the right (bottom), 0.5 centres.
// False when it cannot; `out` is then not to be used.
bool crop_to_aspect_nv12(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, uint32_t target_width,
                         uint32_t target_height, float pos_x, float pos_y, std::vector<uint8_t>& out);

}  // namespace bgeffect::compose
