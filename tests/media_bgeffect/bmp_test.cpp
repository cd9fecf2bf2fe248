#include <gtest/gtest.h>

#include "media/bgeffect/bmp.hpp"
#include "media/bgeffect/video.hpp"

namespace {

// A BMP file of w x h pixels, pixel (x, y) = (R x*10, G y*10, B 7), bottom-up unless top_down.
std::vector<uint8_t> bmp(int32_t w, int32_t h, uint16_t bits, bool top_down = false) {
  uint32_t bpp = bits / 8, stride = (uint32_t(w) * bpp + 3) & ~3u;
  std::vector<uint8_t> b(54 + stride * uint32_t(h), 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, uint32_t(b.size()));
  put32(10, 54), put32(14, 40), put32(18, uint32_t(w)), put32(22, uint32_t(top_down ? -h : h));
  b[26] = 1, b[28] = uint8_t(bits);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[54 + stride * uint32_t(top_down ? y : h - 1 - y) + uint32_t(x) * bpp];
      p[0] = 7, p[1] = uint8_t(y * 10), p[2] = uint8_t(x * 10);
    }
  return b;
}

TEST(BmpReader, ReadsBothRowOrdersAndDepths) {
  for (auto [bits, top_down] : {std::pair{uint16_t(24), false}, std::pair{uint16_t(24), true},
                                std::pair{uint16_t(32), false}}) {
    auto pic = bgeffect::decode_bmp(bmp(3, 2, bits, top_down), 100, 100);
    ASSERT_TRUE(pic) << bits << top_down;
    EXPECT_EQ(pic->width, 3u);
    EXPECT_EQ(pic->height, 2u);
    // Pixel (2, 1): R 20, G 10, B 7, opaque.
    const uint8_t* p = &pic->rgba[(1 * 3 + 2) * 4];
    EXPECT_EQ(p[0], 20);
    EXPECT_EQ(p[1], 10);
    EXPECT_EQ(p[2], 7);
    EXPECT_EQ(p[3], 255);
  }
  // A BMP background is fitted like a PNG or JPEG one.
  auto slot = bgeffect::video::image_to_nv12(bmp(8, 6, 24), 4, 4, 0.5f, 0.5f);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->latest()->second->size(), 4u * 6);
}

TEST(BmpReader, RefusesHugeClaimsCutFilesAndOtherKinds) {
  auto good = bmp(3, 2, 24);
  auto cut = good;
  cut.resize(cut.size() - 1);
  auto huge = good;  // claims 1,000,000 x 1,000,000 pixels in a tiny file
  for (int i = 0; i < 4; ++i) huge[18 + i] = huge[22 + i] = uint8_t(1000000u >> (8 * i));
  auto rle = good;
  rle[30] = 1;
  auto eight = good;
  eight[28] = 8;
  auto far_offset = good;
  far_offset[10] = 0xFF, far_offset[11] = 0xFF, far_offset[12] = 0xFF, far_offset[13] = 0x7F;
  for (const auto* f : {&cut, &huge, &rle, &eight, &far_offset}) EXPECT_FALSE(bgeffect::decode_bmp(*f, 1u << 20, 1u << 20));
  EXPECT_FALSE(bgeffect::decode_bmp(good, 2, 100));  // wider than the cap
  EXPECT_FALSE(bgeffect::decode_bmp(std::vector<uint8_t>(good.begin(), good.begin() + 30), 100, 100));
  EXPECT_FALSE(bgeffect::decode_bmp(std::vector<uint8_t>(60, 0), 100, 100));
}

}  // namespace
