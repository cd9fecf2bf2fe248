// Size limits for pictures that arrive from a peer or a file: anything larger is
// refused before memory is reserved for it.
#pragma once

#include <cstdint>

namespace picture {

inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// True when a picture of this size may be held in memory (zero sides count as allowed).
inline bool size_allowed(uint64_t width, uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

}  // namespace picture
