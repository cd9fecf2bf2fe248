// JPEG path of a remote session: the whole picture, its changed tiles or nothing,
// against a copy of the last picture sent; plus the picture helpers around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/msg.hpp"

namespace encoder {

using Tile = proto::Tile;

struct EncodedFrame {
  proto::Msg msg;      // Frame (whole picture) or Tiles
  uint64_t bytes = 0;  // JPEG bytes produced
  bool key = false;    // true for a whole picture
};

// A rectangle of changed tiles, in tile units.
struct TileRect {
  uint32_t col = 0, row = 0, cols = 0, rows = 0;
  bool operator==(const TileRect&) const = default;
};

inline constexpr uint32_t kTile = 64;
inline constexpr size_t kMaxTiles = 96;
inline constexpr float kMaxTileFraction = 0.6f;

class JpegEncoder {
 public:
  JpegEncoder() = default;

  // Forgets the reference; the next encode sends a whole picture.
  void reset();
  // Whole picture, changed tiles, or none when nothing changed.
  std::optional<EncodedFrame> encode(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);
  // Always the whole picture.
  std::optional<EncodedFrame> encode_full(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

  std::span<const uint8_t> reference() const { return {reference_.data(), ref_len_}; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  uint8_t quality_full = 62;
  uint8_t quality_tiles = 72;

 private:
  std::vector<uint8_t> reference_;  // its first ref_len_ bytes are the reference
  size_t ref_len_ = 0;
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> flags_, scratch_;
};

// One baseline JPEG of a packed RGB buffer of exactly width x height x 3 bytes;
// none when the buffer length differs or the codec refuses (side 0 or >= 65536).
std::optional<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                                uint8_t quality);

// Merges per-tile change flags (row-major, cols x rows) into rectangles: a run of
// adjacent changed tiles continues the rectangle above only when it spans exactly
// the same columns.
std::vector<TileRect> merge_tiles(std::span<const uint8_t> flags, uint32_t cols, uint32_t rows);

// A 4-byte-per-pixel picture (BGRx when bgra, else RGBx) as packed RGB of
// out_width x out_height, box-filtered when the size differs.
std::vector<uint8_t> scale_rgb(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t out_width,
                               uint32_t out_height, bool bgra);

}  // namespace encoder
