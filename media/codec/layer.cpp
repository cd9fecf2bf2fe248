/*
 * Keeps an RGBA picture and, beside it, one state per tile derived from the alpha bytes. Clearing
 * rectangles and drawing decoded patches both clip to the picture, write the pixels first and then
 * have update_states rescan the tiles they touched. The states match the pixels only while that
 * order is kept.
 */
#include "media/codec/layer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "media/codec/image_codec.hpp"
#include "media/codec/picture_limits.hpp"

namespace layer {

constexpr uint32_t kT = 64;

Result<Layer> Layer::create(uint32_t width, uint32_t height) {
  if (!picture::size_allowed(width, height))
    return base::fail("layer size " + std::to_string(width) + "x" + std::to_string(height) + " too large");
  Layer l;
  l.width = width;
  l.height = height;
  // Rounds up so that a partial tile at the edge gets a state too: 1920 x 1080 gives 30 columns
  // and 17 rows.
  l.cols = (width + kT - 1) / kT;
  l.rows = (height + kT - 1) / kT;
  l.pixels.assign(size_t{width} * height * 4, 0);
  l.tile_states.assign(size_t{l.cols} * l.rows, kClear);
  return l;
}

void Layer::clear_rects(std::span<const proto::DamageRect> rects) {
  for (const auto& r : rects) {
    const uint32_t right = std::min<uint32_t>(width, uint32_t{r.x} + r.w);
    if (!(r.x < right)) continue;
    const uint32_t bottom = std::min<uint32_t>(height, uint32_t{r.y} + r.h);
    if (!(r.y < bottom)) continue;
    for (uint32_t y = r.y; y < bottom; ++y) {
      uint8_t* p = pixels.data() + (size_t{y} * width + r.x) * 4;
      // Only alpha is zeroed; the old colour bytes stay behind it.
      for (uint32_t x = r.x; x < right; ++x, p += 4) p[3] = 0;
    }
    update_states(r.x, r.y, right, bottom);
  }
}

void Layer::draw_tiles(std::span<const proto::Tile> tiles) {
  for (const auto& t : tiles) {
    if (!(t.x < width && t.y < height)) continue;
    // A patch never needs to be larger than the layer; a header claiming more is refused undecoded.
    auto pic = imagecodec::decode_rgba(t.jpeg, width, height);
    if (!pic) continue;
    const uint32_t n = std::min(height - t.y, pic->height), m = std::min(width - t.x, pic->width);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* dst = pixels.data() + (size_t{t.y + i} * width + t.x) * 4;
      std::memcpy(dst, pic->rgba.data() + size_t{i} * pic->width * 4, size_t{m} * 4);
      // Alpha is forced to 255, since a PNG patch may bring its own and would leave the tile
      // mixed.
      for (uint32_t j = 0; j < m; ++j) dst[4 * j + 3] = 255;
    }
    update_states(t.x, t.y, t.x + m, t.y + n);
  }
}

void Layer::update_states(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
  if (!(left < right && top < bottom) || cols == 0 || rows == 0) return;
  // right and bottom are exclusive, hence the - 1: right = 128 ends at column 1 and leaves column
  // 2 alone.
  const uint32_t r_end = std::min(rows - 1, (bottom - 1) / kT), c_end = std::min(cols - 1, (right - 1) / kT);
  for (uint32_t r = top / kT; r <= r_end; ++r) {
    for (uint32_t c = left / kT; c <= c_end; ++c) {
      const uint32_t x0 = c * kT, x1 = std::min(width, x0 + kT), y1 = std::min(height, r * kT + kT);
      bool seen_opaque = false, seen_clear = false;
      // Scans the whole tile, as pixels outside the changed rectangle also decide its state, and
      // stops once both kinds are seen.
      for (uint32_t y = r * kT; y < y1 && !(seen_opaque && seen_clear); ++y) {
        const uint8_t* p = pixels.data() + (size_t{y} * width + x0) * 4 + 3;
        for (uint32_t x = x0; x < x1; ++x, p += 4) {
          (*p == 255 ? seen_opaque : seen_clear) = true;
          if (seen_opaque && seen_clear) break;
        }
      }
      tile_states[size_t{r} * cols + c] = seen_opaque && seen_clear ? kMixed : (seen_opaque ? kOpaque : kClear);
    }
  }
}

}  // namespace layer
