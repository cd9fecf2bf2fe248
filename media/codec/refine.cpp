/*
 * Decodes image tiles and copies them over an RGBA picture at their positions. A tile that starts
 * outside the picture or fails to decode is skipped, and the others still apply.
 */
#include "media/codec/refine.hpp"

#include <algorithm>
#include <cstring>

#include "media/codec/image_codec.hpp"

namespace refine {

bool apply_tiles(std::span<uint8_t> picture, uint32_t width, uint32_t height, std::span<const proto::Tile> tiles) {
  if (picture.size() != size_t{width} * height * 4 || tiles.empty()) return false;
  bool wrote = false;
  for (const auto& t : tiles) {
    if (!(t.x < width && t.y < height)) continue;
    auto pic = imagecodec::decode_rgba(t.jpeg, width, height);
    if (!pic) continue;
    // Cuts the tile at the bottom and right edges: at x 96 in a picture 100 wide, 4 columns
    // remain.
    const uint32_t n = std::min(height - t.y, pic->height), m = std::min(width - t.x, pic->width);
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(picture.data() + (size_t{t.y + i} * width + t.x) * 4, pic->rgba.data() + size_t{i} * pic->width * 4,
                  size_t{m} * 4);
    wrote = true;
  }
  return wrote;
}

}  // namespace refine
