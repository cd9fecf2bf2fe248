/*
 * Runs changed_blocks over small hand-made pictures of four bytes a pixel and checks both the
 * rectangles it returns and the hashes it leaves behind. The caller owns the hash vector and hands
 * it back on each call, so the calls within a test build on each other: the first fills it, and
 * later ones report what differs from it. The last two tests work the hashes out separately, which
 * pins their values and not just the change detection.
 */
#include "media/codec/damage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using damage::DirtyRect;
using Bytes = std::vector<uint8_t>;

Bytes picture(uint32_t w, uint32_t h, uint8_t fill = 0x40) { return Bytes(size_t{w} * h * 4, fill); }

TEST(ChangedBlocks, FirstPictureAndSizeChangeReportTheWholePicture) {
  damage::BlockHashes hashes;
  Bytes a = picture(130, 70);
  EXPECT_EQ(damage::changed_blocks(hashes, a, 130, 70), (std::vector<DirtyRect>{{0, 0, 130, 70}}));
  // Blocks are 64 pixels square and partial ones count: 130 / 64 rounds up to 3 columns, 70 / 64
  // to 2 rows.
  EXPECT_EQ(hashes.size(), 3u * 2u);
  EXPECT_TRUE(damage::changed_blocks(hashes, a, 130, 70).empty());
  Bytes b = picture(200, 70);
  EXPECT_EQ(damage::changed_blocks(hashes, b, 200, 70), (std::vector<DirtyRect>{{0, 0, 200, 70}}));
  EXPECT_EQ(hashes.size(), 4u * 2u);
}

TEST(ChangedBlocks, OnePixelChangesOnlyItsBlockAndEdgeBlocksAreClipped) {
  damage::BlockHashes hashes;
  Bytes a = picture(100, 130);
  damage::changed_blocks(hashes, a, 100, 130);
  a[(size_t{129} * 100 + 99) * 4 + 2] ^= 1;  // bottom-right pixel, in the 36 x 2 corner block
  EXPECT_EQ(damage::changed_blocks(hashes, a, 100, 130), (std::vector<DirtyRect>{{64, 128, 100, 130}}));
  a[(size_t{10} * 100 + 3) * 4] ^= 0x80;
  a[(size_t{70} * 100 + 70) * 4 + 3] ^= 0x80;  // alpha counts too
  EXPECT_EQ(damage::changed_blocks(hashes, a, 100, 130),
            (std::vector<DirtyRect>{{0, 0, 64, 64}, {64, 64, 100, 128}}));
}

TEST(ChangedBlocks, ShortOrEmptyInputReportsAllAndKeepsTheHashes) {
  damage::BlockHashes hashes;
  Bytes a = picture(64, 64);
  damage::changed_blocks(hashes, a, 64, 64);
  const auto kept = hashes;
  EXPECT_EQ(damage::changed_blocks(hashes, std::span(a).first(a.size() - 1), 64, 64),
            (std::vector<DirtyRect>{{0, 0, 64, 64}}));
  EXPECT_EQ(damage::changed_blocks(hashes, a, 0, 64), (std::vector<DirtyRect>{{0, 0, 0, 64}}));
  // 64000 x 64000 x 4 is 16,384,000,000 bytes, more than 32 bits hold. The empty span must be
  // refused on length before a pixel is read.
  EXPECT_EQ(damage::changed_blocks(hashes, {}, 64000, 64000), (std::vector<DirtyRect>{{0, 0, 64000, 64000}}));
  EXPECT_EQ(hashes, kept);
  EXPECT_TRUE(damage::changed_blocks(hashes, a, 64, 64).empty());
}

TEST(ChangedBlocks, HashIsFnv1aOverWordsThenTailBytes) {
  // A 3-pixel picture: one 12-byte piece = one 64-bit word and four single bytes.
  const Bytes px{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint64_t h = 0xcbf29ce484222325ull, word = 0;
  // Going from byte 7 down to 0 leaves px[0] in the lowest byte, the little-endian word
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) word = (word << 8) | px[i];
  h = (h ^ word) * 0x100000001b3ull;
  for (int i = 8; i < 12; ++i) h = (h ^ px[i]) * 0x100000001b3ull;
  damage::BlockHashes hashes;
  damage::changed_blocks(hashes, px, 3, 1);
  EXPECT_EQ(hashes, (damage::BlockHashes{h}));
}

TEST(ChangedBlocks, WideRowsHashLikeTheLiteralDefinition) {
  // 1000 px: fifteen whole 256-byte pieces and a 160-byte tail per row, two block rows.
  const uint32_t w = 1000, h = 70;
  std::mt19937 rng(3);
  Bytes px(size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  const size_t cols = 16;
  // Each block's hash runs on across its rows: rows 0 to 63 feed entries 0 to 15, rows 64 to 69
  // feed 16 to 31.
  damage::BlockHashes want(cols * 2, 0xcbf29ce484222325ull);
  for (uint32_t y = 0; y < h; ++y)
    for (size_t k = 0; k < cols; ++k) {
      uint64_t& hv = want[(y / 64) * cols + k];
      const size_t begin = size_t{y} * w * 4 + k * 256, end = std::min(begin + 256, size_t{y + 1} * w * 4);
      size_t i = begin;
      for (; i + 8 <= end; i += 8) {
        uint64_t word = 0;
        for (int b = 7; b >= 0; --b) word = (word << 8) | px[i + b];
        hv = (hv ^ word) * 0x100000001b3ull;
      }
      for (; i < end; ++i) hv = (hv ^ px[i]) * 0x100000001b3ull;
    }
  damage::BlockHashes hashes;
  damage::changed_blocks(hashes, px, w, h);
  EXPECT_EQ(hashes, want);
}

}  // namespace
