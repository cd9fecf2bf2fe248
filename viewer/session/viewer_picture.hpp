// The viewer session's own picture and how JPEG pictures from the host land in the
// shared picture slot. Every size and byte here comes from the network.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/host_state.hpp"
#include "proto/msg.hpp"

namespace main {

// The last whole picture built from Frame and Tiles; owned by the session task.
struct SlotValue {
  std::vector<uint8_t> pixels;  // RGBA, rows top to bottom, no padding
  uint64_t updates = 0;
  uint32_t width = 0, height = 0;

  void set(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
    width = w;
    height = h;
    pixels = std::move(rgba);
    ++updates;
  }
};

// Copies the picture into the shared slot under the next picture sequence number.
void publish(const SlotValue& value, app_core::HostState& shared);

}  // namespace main

namespace viewer {

// Copies a packed RGB tile into the RGBA picture at (x, y), alpha 255. False, and
// nothing drawn, for an empty tile, one that does not fit, or short buffers.
bool blit_rgb(std::span<uint8_t> picture, uint32_t picture_width, uint32_t picture_height, uint32_t x, uint32_t y,
              std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

// What a picture message did; counted into the session statistics.
struct PictureEffect {
  uint64_t bytes = 0;
  uint32_t pictures = 0;
};

// Frame: decoded and published at the size the JPEG really has. A size beyond the
// picture limits, in the message or the JPEG, is refused before decoding.
PictureEffect apply_frame(const proto::Frame& m, main::SlotValue& picture, app_core::HostState& shared);
// Tiles: only onto a picture of exactly the message's size; tiles that do not
// decode or do not fit are skipped, the rest drawn and published once.
PictureEffect apply_tiles(const proto::Tiles& m, main::SlotValue& picture, app_core::HostState& shared);
// Refine: into the overlay layer and the shared picture in place, each when its size matches.
PictureEffect apply_refine(const proto::Refine& m, app_core::HostState& shared);
// Damage: clears rectangles of the overlay layer, making a fresh layer for a new size.
void apply_damage(const proto::Damage& m, app_core::HostState& shared);

}  // namespace viewer
