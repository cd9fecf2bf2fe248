// Block-hash change detection between two captured BGRA pictures, for backends
// that do not report changed rectangles themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/capture/capturer.hpp"

namespace damage {

// A changed rectangle in picture pixels, end exclusive.
using DirtyRect = capture::DirtyRect;

// One FNV-1a 64-bit hash per 64 x 64 block of the previous picture, row-major.
using BlockHashes = std::vector<uint64_t>;

inline constexpr uint32_t kBlock = 64;

// Compares the new BGRA picture with the one `hashes` was made from and returns the
// changed blocks in block order; the whole picture on the first call, after a size
// change or for a short buffer (then `hashes` stays as it was).
std::vector<DirtyRect> changed_blocks(BlockHashes& hashes, std::span<const uint8_t> pixels, uint32_t width,
                                      uint32_t height);

}  // namespace damage
