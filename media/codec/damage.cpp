/*
 * Finds the changed 64 x 64 blocks of a picture with 4 bytes per pixel by keeping one hash per
 * block instead of the previous picture. Each pixel row is cut into 256-byte pieces, and a piece
 * extends the hash of the block it lies in, so one pass from top to bottom builds the whole grid.
 * That grid is compared with the caller's and then replaces it, so a call reports what changed
 * since the last picture that was hashed.
 */
#include "media/codec/damage.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace damage {
namespace {

static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

// Folds eight bytes per step, so the values differ from byte-wise FNV-1a; changed_blocks compares
// them only with each other. The last n % 8 bytes go in singly.
inline uint64_t hash_piece(uint64_t h, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);  // little-endian host
    h = (h ^ w) * kPrime;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

}  // namespace

std::vector<DirtyRect> changed_blocks(BlockHashes& hashes, std::span<const uint8_t> pixels, uint32_t width,
                                      uint32_t height) {
  const DirtyRect whole{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  const size_t row_bytes = size_t{width} * 4;
  if (width == 0 || height == 0 || pixels.size() < row_bytes * height) return {whole};

  // Zero sizes have returned by now, so the subtraction cannot wrap: width 64 gives 1 column, 65
  // gives 2.
  const size_t bcols = ((width - 1) >> 6) + 1;
  const size_t brows = ((height - 1) >> 6) + 1;
  BlockHashes fresh(bcols * brows, kOffset);
  constexpr size_t piece = kBlock * 4;
  constexpr size_t words = piece / 8;
  const size_t full = row_bytes / piece;  // pieces of the whole 256 bytes
  // Width 100 makes 400 bytes: one full piece and a tail of 144 for the narrower last block.
  const size_t tail = row_bytes % piece;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + y * row_bytes;
    uint64_t* h = fresh.data() + (y >> 6) * bcols;
    // Four blocks at a time, word by word: their hashes are independent chains, so
    // the multiplications overlap instead of waiting on each other.
    size_t k = 0;
    for (; k + 4 <= full; k += 4) {
      const uint8_t* p = row + k * piece;
      uint64_t h0 = h[k], h1 = h[k + 1], h2 = h[k + 2], h3 = h[k + 3];
      for (size_t j = 0; j < words * 8; j += 8) {
        uint64_t w0, w1, w2, w3;  // little-endian host
        std::memcpy(&w0, p + j, 8);
        std::memcpy(&w1, p + piece + j, 8);
        std::memcpy(&w2, p + 2 * piece + j, 8);
        std::memcpy(&w3, p + 3 * piece + j, 8);
        h0 = (h0 ^ w0) * kPrime;
        h1 = (h1 ^ w1) * kPrime;
        h2 = (h2 ^ w2) * kPrime;
        h3 = (h3 ^ w3) * kPrime;
      }
      h[k] = h0, h[k + 1] = h1, h[k + 2] = h2, h[k + 3] = h3;
    }
    for (; k < full; ++k) h[k] = hash_piece(h[k], row + k * piece, piece);
    if (tail) h[full] = hash_piece(h[full], row + full * piece, tail);
  }

  std::vector<DirtyRect> out;
  if (hashes.size() != fresh.size()) {
    out.push_back(whole);
  } else {
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i] == hashes[i]) continue;
      // With width 100 there are 2 columns, so i = 3 is column 1, row 1, and its right edge is cut
      // from 128 to 100.
      const uint32_t c = static_cast<uint32_t>(i % bcols), r = static_cast<uint32_t>(i / bcols);
      out.push_back({static_cast<int32_t>(c * kBlock), static_cast<int32_t>(r * kBlock),
                     static_cast<int32_t>(std::min(width, c * kBlock + kBlock)),
                     static_cast<int32_t>(std::min(height, r * kBlock + kBlock))});
    }
  }
  hashes = std::move(fresh);
  return out;
}

}  // namespace damage
