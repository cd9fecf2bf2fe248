/*
 * Decodes uncompressed BMP data from memory into RGBA rows, top row first. Header fields are
 * checked before the pixel buffer is allocated, and the row loop relies on those checks instead of
 * testing bounds itself.
 */
#include "media/bgeffect/bmp.hpp"

namespace bgeffect {
namespace {

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Pixels a file may claim at most, whatever the caps, so a header cannot ask for gigabytes.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

}  // namespace

bool is_bmp(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 'B' && b[1] == 'M'; }

std::optional<imagecodec::Picture> decode_bmp(std::span<const uint8_t> b, uint32_t max_width, uint32_t max_height) {
  if (!is_bmp(b) || b.size() < 54) return std::nullopt;
  uint32_t offset = u32(b, 10), header = u32(b, 14);
  if (header < 40 || 14ull + header > b.size()) return std::nullopt;
  auto raw_w = int32_t(u32(b, 18)), raw_h = int32_t(u32(b, 22));
  uint16_t planes = u16(b, 26), bits = u16(b, 28);
  uint32_t compression = u32(b, 30);
  if (planes != 1 || (bits != 24 && bits != 32) || compression != 0) return std::nullopt;
  if (raw_w <= 0 || raw_h == 0 || raw_h == INT32_MIN) return std::nullopt;
  bool top_down = raw_h < 0;
  // A negative height marks rows stored from the top; it is widened to 64 bits before the sign is
  // turned.
  uint32_t w = uint32_t(raw_w), h = uint32_t(top_down ? -int64_t(raw_h) : raw_h);
  if (w > max_width || h > max_height || uint64_t(w) * h > kMaxPixels) return std::nullopt;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes, stored as 16.
  uint64_t bpp = bits / 8, stride = (uint64_t(w) * bpp + 3) & ~uint64_t(3);
  // The offset is compared first, so the subtraction cannot wrap below zero.
  if (offset > b.size() || stride * h > b.size() - offset) return std::nullopt;
  imagecodec::Picture p;
  p.width = w, p.height = h;
  p.rgba.resize(uint64_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    // In a bottom-up file of 2 rows, output row 0 is read from stored row 1.
    const uint8_t* row = b.data() + offset + stride * (top_down ? y : h - 1 - y);
    uint8_t* out = p.rgba.data() + uint64_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* px = row + x * bpp;
      out[4 * x] = px[2], out[4 * x + 1] = px[1], out[4 * x + 2] = px[0];
      out[4 * x + 3] = 255;  // BI_RGB has no alpha; the fourth byte is unused
    }
  }
  return p;
}

}  // namespace bgeffect
