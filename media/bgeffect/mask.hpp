// Person mask refinement: steadies the network's coarse mask over time and
// upsamples it to the camera size along the picture's own edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/bgeffect/tuning.hpp"

namespace bgeffect::compose {

// Bilinear resampling of a float plane with half-pixel centres; dst holds dw*dh values.
void resize_bilinear(std::span<const float> src, uint32_t sw, uint32_t sh, std::span<float> dst, uint32_t dw,
                     uint32_t dh);

struct Mask {
  std::vector<float> prev, stab, decision;
  std::vector<float> prev_colour, cur_colour;  // 3 floats (R, G, B) per cell
  std::vector<float> colour_change;
  std::vector<uint8_t> alpha;
  std::vector<float> guide;  // the working picture's R, G and B planes, one after the other
  std::vector<float> up, fine;
  std::vector<uint8_t> edge;
  std::vector<float> row_min, row_max;

  std::span<const float> stabilize(std::span<const float> raw, uint32_t mw, uint32_t mh,
                                   std::span<const uint8_t> camera, uint32_t w, uint32_t h, const Tuning& tuning);
  void update_guided(std::span<const float> raw, uint32_t mw, uint32_t mh, std::span<const uint8_t> camera,
                     uint32_t w, uint32_t h, const Tuning& tuning);
};

}  // namespace bgeffect::compose
