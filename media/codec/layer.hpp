// The viewer's refine layer: a transparent RGBA picture of the host's screen size
// over the decoded video, with a state per 64 x 64 tile so compositing can skip,
// copy or blend whole tiles. Inputs come from the network and may be invalid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "proto/msg.hpp"

namespace layer {

enum TileState : uint8_t { kClear = 0, kOpaque = 1, kMixed = 2 };

struct Layer {
  std::vector<uint8_t> pixels;       // width x height x 4, R G B A
  std::vector<uint8_t> tile_states;  // cols x rows
  uint32_t width = 0, height = 0;
  uint32_t cols = 0, rows = 0;

  // A transparent layer; sizes beyond 16384 a side or 2^28 pixels are refused.
  static Result<Layer> create(uint32_t width, uint32_t height);

  void clear_rects(std::span<const proto::DamageRect> rects);
  void draw_tiles(std::span<const proto::Tile> tiles);
  void update_states(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom);

  uint8_t state(uint32_t col, uint32_t row) const { return tile_states[size_t{row} * cols + col]; }
};

}  // namespace layer
