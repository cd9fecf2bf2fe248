/*
 * Checks that screen pictures survive PNG encoding without changing a single colour value, and
 * that buffers not matching their size are refused. Generated pictures are encoded, decoded again
 * and compared pixel by pixel; the generators use fixed seeds, so a failure can be repeated.
 */
#include "media/codec/image_codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<uint8_t>;

// Dark strokes on a light page, like the glyphs of a text patch.
Bytes text_like(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rnd(seed);
  Bytes out(size_t{w} * h * 3, 245);
  for (size_t i = 0; i < size_t{w} * h; ++i)
    if (rnd() % 4 == 0) out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = 20;
  return out;
}

Bytes noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rnd(seed);
  Bytes out(size_t{w} * h * 3);
  for (auto& b : out) b = uint8_t(rnd());
  return out;
}

// Exactly n distinct colours, scattered (n <= w * h).
Bytes colours(uint32_t w, uint32_t h, uint32_t n, uint32_t seed) {
  // The first n pixels take colours 0 to n - 1 once each, which guarantees the exact count; the
  // rest pick among them.
  std::mt19937 rnd(seed);
  Bytes out(size_t{w} * h * 3);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const uint32_t k = i < n ? uint32_t(i) : rnd() % n;
    // Multiplying by the odd 37 keeps red distinct for k below 256. From 256 on, blue tells
    // colours apart: k = 0 gives 0, 0, 0 and k = 256 gives 0, 200, 1.
    out[i * 3] = uint8_t(k * 37), out[i * 3 + 1] = uint8_t(k >> 8 ? 200 : k * 11), out[i * 3 + 2] = uint8_t(k >> 8);
  }
  return out;
}

TEST(ImageCodec, ScreenPngsDecodeToExactlyTheirPixels) {
  struct Case {
    uint32_t w, h;
    Bytes rgb;
  };
  const Case cases[] = {
      {1, 1, Bytes{7, 8, 9}},
      {64, 1, text_like(64, 1, 1)},
      {5, 15, text_like(5, 15, 2)},
      {512, 64, text_like(512, 64, 3)},
      {257, 3, noise(257, 3, 4)},
      {64, 64, Bytes(64 * 64 * 3, 245)},
      // Around the palette's limits and its packed bit depths, on widths that end mid-byte.
      {13, 7, colours(13, 7, 3, 5)},
      {13, 7, colours(13, 7, 4, 6)},
      {13, 7, colours(13, 7, 5, 7)},
      {31, 9, colours(31, 9, 16, 8)},
      {31, 9, colours(31, 9, 17, 9)},
      {40, 40, colours(40, 40, 256, 10)},
      {40, 40, colours(40, 40, 257, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto png = imagecodec::encode_png_rgb(c.rgb, c.w, c.h, imagecodec::PngContent::Screen);
    ASSERT_TRUE(png);
    EXPECT_TRUE(imagecodec::is_png(*png));
    auto back = imagecodec::decode_rgba(*png, c.w, c.h);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, c.w);
    ASSERT_EQ(back->height, c.h);
    // The source has three bytes per pixel and the decoded picture four, hence the two strides;
    // alpha is not compared.
    for (size_t i = 0; i < size_t{c.w} * c.h; ++i)
      for (size_t k = 0; k < 3; ++k) ASSERT_EQ(back->rgba[i * 4 + k], c.rgb[i * 3 + k]) << "pixel " << i;
  }
}

TEST(ImageCodec, ScreenPngRefusesABufferOfTheWrongSize) {
  // A 2 x 2 picture needs 12 bytes, so 11 is one short. The 0 x 0 case has a matching empty buffer
  // and is refused all the same.
  EXPECT_FALSE(imagecodec::encode_png_rgb(Bytes(11), 2, 2, imagecodec::PngContent::Screen));
  EXPECT_FALSE(imagecodec::encode_png_rgb(Bytes{}, 0, 0, imagecodec::PngContent::Screen));
}

}  // namespace
