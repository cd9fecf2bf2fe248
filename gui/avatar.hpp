// Drawing primitives of the meeting screens' painted avatar: a soft ellipse, a
// filled rectangle and the upper half of a soft ellipse on the middle column.
#pragma once

#include <cstdint>
#include <vector>

namespace avatar {

struct AvatarCanvas {
  std::vector<uint8_t> pixels;  // RGB rows, no padding
  uint32_t width = 0, height = 0;
};

// Colours: red in bits 0-7, green 8-15, blue 16-23.
void fill_ellipse(AvatarCanvas& c, float cx, float cy, float rx, float ry, uint32_t colour);
void fill_rect(AvatarCanvas& c, float left, float top, float right, float bottom, uint32_t colour);
void fill_centered_ellipse(AvatarCanvas& c, float cy, float rx, float ry, uint32_t colour);

// The coverage of a pixel centre for a soft ellipse.
float coverage(float dx, float dy, float softness);

}  // namespace avatar
