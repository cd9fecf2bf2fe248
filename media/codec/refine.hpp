// Writes refine patches straight into the RGBA picture the viewer shows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/msg.hpp"

namespace refine {

// True when at least one tile was written; a picture whose buffer is not exactly
// width x height x 4 bytes is never written.
bool apply_tiles(std::span<uint8_t> picture, uint32_t width, uint32_t height, std::span<const proto::Tile> tiles);

}  // namespace refine
