// PNG encoding and JPEG/PNG decoding of single pictures (libpng, TurboJPEG).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace imagecodec {

// What a PNG shows, for its compression settings.
enum class PngContent {
  Any,     // libpng's defaults: adaptive row filters, zlib's default level
  Screen,  // text and flat areas (screen patches): no row filter, a fast zlib level
};

// Packed RGB (3 bytes a pixel) as a PNG file; none when the buffer does not hold
// exactly width x height x 3 bytes or the codec refuses.
std::optional<std::vector<uint8_t>> encode_png_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                                   PngContent content = PngContent::Any);

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width x height x 4 bytes
};

// Decodes a JPEG or PNG file (told apart by its signature) into RGBA, 8 bits a
// channel. The size in the file's own header is checked before anything is
// decoded: a picture wider than max_width or higher than max_height (or beyond
// picture::size_allowed) is refused, so a small file cannot claim a huge picture.
std::optional<Picture> decode_rgba(std::span<const uint8_t> bytes, uint32_t max_width, uint32_t max_height);

bool is_png(std::span<const uint8_t> bytes);
bool is_jpeg(std::span<const uint8_t> bytes);

}  // namespace imagecodec
