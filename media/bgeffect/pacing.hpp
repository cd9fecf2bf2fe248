// Small pieces of the worker's pacing: the processor path's lowering of its
// output rate, the percentile of its timing lists, the output divisor, and the
// two sources of person-model bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/bgeffect/settings.hpp"

namespace bgeffect {

struct Lowering {
  uint32_t factor = 1, over = 0, under = 0;
  // c: compose time, p: camera frame period, both ms.
  void step(float c, float p);
};

// 0 with fewer than 4 values, else the sorted value at round((n - 1) * 0.95).
float percentile95(const std::deque<float>& values);

// Compose one picture out of this many for the camera period p (ms) and fps target.
uint32_t output_divisor(uint32_t fps, bool gpu, bool busy, float camera_period_ms);

// The model carried in the program and the catalogue's downloaded one of a kind.
std::vector<uint8_t> builtin_model(bool landscape);
std::optional<ServerModel> downloaded_model(bool landscape);

}  // namespace bgeffect
