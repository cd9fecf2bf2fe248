// The pictures the background-effect benchmarks share: a textured camera
// picture and an ellipse for a person, soft at its edge.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "media/bgeffect/compose.hpp"

namespace bgbench {

inline std::vector<uint8_t> camera(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(bgeffect::compose::nv12_size(w, h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[size_t(y) * w + x] = uint8_t((x * 3 + y * 5) / 4 + rng() % 24);
  for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = uint8_t(110 + rng() % 40);
  return p;
}

inline std::vector<float> person_mask(uint32_t mw, uint32_t mh) {
  std::vector<float> m(size_t(mw) * mh);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) {
      float dx = (float(x) - mw * 0.5f) / (mw * 0.22f), dy = (float(y) - mh * 0.6f) / (mh * 0.45f);
      float d = dx * dx + dy * dy;
      m[size_t(y) * mw + x] = d < 0.8f ? 1.0f : d < 1.2f ? (1.2f - d) / 0.4f : 0.0f;
    }
  return m;
}

}  // namespace bgbench
