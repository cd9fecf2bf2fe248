// A small reader of uncompressed BMP pictures (24 and 32 bits a pixel) into
// RGBA, with the same size caps as the PNG/JPEG decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "media/codec/image_codec.hpp"

namespace bgeffect {

bool is_bmp(std::span<const uint8_t> bytes);
// None for anything it cannot read: other depths or compressions, sizes above
// the caps or beyond picture::size_allowed-like limits, pixel data cut short.
std::optional<imagecodec::Picture> decode_bmp(std::span<const uint8_t> bytes, uint32_t max_width,
                                              uint32_t max_height);

}  // namespace bgeffect
