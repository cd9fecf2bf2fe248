// Pictures and comparisons the background-effect tests share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "media/bgeffect/compose.hpp"

namespace bgtest {

// A 64 x 48 NV12 picture: a red person (x 16..47, y 12..35) before a textured grey
// background, its texture from `seed`.
inline constexpr uint32_t kPersonW = 64, kPersonH = 48;
inline std::vector<uint8_t> small_person_picture(unsigned seed) {
  constexpr uint32_t w = kPersonW, h = kPersonH;
  std::vector<uint8_t> p(bgeffect::compose::nv12_size(w, h), 128);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[y * w + x] = uint8_t(40 + rng() % 160);
  for (uint32_t y = 12; y < 36; ++y)
    for (uint32_t x = 16; x < 48; ++x) p[y * w + x] = 82;
  for (uint32_t r = 6; r < 18; ++r)
    for (uint32_t k = 8; k < 24; ++k) p[w * h + r * w + 2 * k] = 90, p[w * h + r * w + 2 * k + 1] = 240;
  return p;
}

// The largest difference of two byte pictures (their sizes must agree).
inline int max_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  EXPECT_EQ(a.size(), b.size());
  int m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// Where two byte pictures first differ; SIZE_MAX when they are equal.
inline size_t first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return i;
  return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

}  // namespace bgtest
