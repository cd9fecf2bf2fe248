// Motion of the person between a (late) mask's picture and the picture being
// composed, measured on a coarse 8 x 8 luma grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/bgeffect/compose.hpp"

namespace bgeffect::motion {

struct LumaGrid {
  uint32_t width = 0, height = 0;  // in cells
  std::vector<uint8_t> cells;
  std::vector<uint32_t> sums, counts;
  void build(std::span<const uint8_t> luma, uint32_t w, uint32_t h);
};

struct Reference {
  LumaGrid grid;
  std::vector<uint8_t> mask;  // one byte per cell
  uint32_t box_x0 = 0, box_y0 = 0, box_x1 = 0, box_y1 = 0;  // person box in cells, ends exclusive
};

struct MotionTracker {
  uint32_t frame_width = 0, frame_height = 0;
  std::optional<Reference> reference;
  LumaGrid current;
  float shift_x = 0.0f, shift_y = 0.0f;
  float amount = 0.0f;
  std::vector<uint8_t> change;
  bool change_valid = false;
  std::vector<int16_t> diffs;
  std::vector<float> weights;
  std::vector<uint8_t> raw_change;

  void set_reference(std::span<const uint8_t> luma, uint32_t w, uint32_t h, std::span<const float> mask,
                     uint32_t mask_w, uint32_t mask_h);
  std::pair<int32_t, int32_t> track(std::span<const uint8_t> luma, uint32_t w, uint32_t h);
};

}  // namespace bgeffect::motion

namespace bgeffect {

MotionMargins motion_margin(int32_t shift_x, int32_t shift_y, int32_t motion_x, int32_t motion_y, float activity,
                            float mask_age, float frame_interval, float growth, float cap, uint32_t frame_width);

}  // namespace bgeffect
