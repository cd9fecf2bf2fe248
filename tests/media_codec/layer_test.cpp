/*
 * Checks the drawing of encoded tiles into RGBA pictures, both through a layer, which also keeps a
 * state per 64-pixel tile, and through apply_tiles on a plain buffer. The tests draw, clear and
 * then look at single pixels and tile states. Much of the weight lies on edges: tiles reaching
 * over the border, empty rectangles, undecodable data and pictures whose header claims more than
 * fits.
 */
#include "media/codec/layer.hpp"

#include <gtest/gtest.h>

#include "media/codec/encoder.hpp"
#include "media/codec/image_codec.hpp"
#include "media/codec/picture_limits.hpp"
#include "media/codec/refine.hpp"

namespace {

using layer::Layer;
using Bytes = std::vector<uint8_t>;

Bytes rgb_fill(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes out;
  for (uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b});
  return out;
}

proto::Tile png_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t v = 200) {
  // The PNG goes into the same field that holds JPEG data elsewhere; the tests rely on the
  // receiver telling the two apart by content.
  return {x, y, w, h, *imagecodec::encode_png_rgb(rgb_fill(w, h, v, v, v), w, h)};
}

proto::Tile jpeg_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return {x, y, w, h, *encoder::encode_jpeg(rgb_fill(w, h, 10, 200, 30), w, h, 90)};
}

Layer make(uint32_t w, uint32_t h) {
  auto l = Layer::create(w, h);
  EXPECT_TRUE(l) << l.error().text();
  return std::move(*l);
}

TEST(Layer, TileStatesFollowDrawingAndClearing) {
  // 100 pixels need two tiles of 64 in each direction, the second one covering only the remaining
  // 36.
  Layer l = make(100, 100);
  EXPECT_EQ(l.cols, 2u);
  EXPECT_EQ(l.rows, 2u);
  EXPECT_EQ(l.tile_states, Bytes(4, 0));
  l.draw_tiles(std::vector{jpeg_tile(0, 0, 64, 64)});
  EXPECT_EQ(l.state(0, 0), layer::kOpaque);
  EXPECT_NEAR(l.pixels[1], 200, 6);
  EXPECT_EQ(l.pixels[3], 255);
  l.clear_rects(std::vector{proto::DamageRect{0, 0, 32, 64}});
  EXPECT_EQ(l.state(0, 0), layer::kMixed);
  EXPECT_NEAR(l.pixels[(64 * 100 - 100 + 40) * 4 + 1], 200, 6);  // colour bytes of cleared pixels stay
  // The left half was cleared before. Clearing the whole tile now must turn it from mixed to
  // clear.
  l.clear_rects(std::vector{proto::DamageRect{0, 0, 64, 64}});
  EXPECT_EQ(l.state(0, 0), layer::kClear);
  EXPECT_EQ(l.tile_states, Bytes(4, 0));
}

TEST(Layer, TilesAreClippedAtTheEdgeAndBadOnesSkipped) {
  Layer l = make(100, 100);
  l.draw_tiles(std::vector{png_tile(90, 90, 64, 64)});
  EXPECT_EQ(l.state(1, 1), layer::kMixed);  // 10 x 10 of 36 x 36
  size_t opaque = 0;
  for (size_t i = 0; i < 100 * 100; ++i) opaque += l.pixels[4 * i + 3] == 255;
  // Of the 64 x 64 tile placed at 90, 90 only columns and rows 90 to 99 lie inside.
  EXPECT_EQ(opaque, 100u);
  const Bytes before = l.pixels;
  proto::Tile junk{0, 0, 8, 8, Bytes{0xff, 0xd8, 0xff, 1, 2, 3}};
  proto::Tile empty{0, 0, 8, 8, {}};
  // Valid positions end at 99, so tiles starting at 100 lie wholly outside. The other two fail to
  // decode, and none of the four may change a byte.
  l.draw_tiles(std::vector{png_tile(100, 0, 8, 8), png_tile(0, 100, 8, 8), junk, empty});
  l.clear_rects(std::vector{proto::DamageRect{0, 0, 0, 50}, proto::DamageRect{100, 0, 5, 5},
                            proto::DamageRect{0, 0, 50, 0}});
  EXPECT_EQ(l.pixels, before);
  // A damage rectangle reaching beyond the layer is clipped.
  l.clear_rects(std::vector{proto::DamageRect{95, 95, 60000, 60000}});
  EXPECT_EQ(l.pixels[(95 * 100 + 95) * 4 + 3], 0);
  EXPECT_EQ(l.pixels[(94 * 100 + 94) * 4 + 3], 255);
}

TEST(Layer, RefusesHugeSizesAndPicturesLargerThanItself) {
  EXPECT_FALSE(Layer::create(16385, 2));
  EXPECT_FALSE(Layer::create(2, 16385));
  // Multiplied in 32 bits these sides would wrap round to 1 and look tiny, so the check must not
  // rest on such a product.
  EXPECT_FALSE(Layer::create(0xffffffffu, 0xffffffffu));
  EXPECT_TRUE(picture::size_allowed(16384, 16384));  // exactly 2^28 pixels
  EXPECT_FALSE(picture::size_allowed(16384, 16385));
  auto empty = Layer::create(0, 0);
  ASSERT_TRUE(empty);
  empty->draw_tiles(std::vector{png_tile(0, 0, 8, 8)});
  empty->clear_rects(std::vector{proto::DamageRect{0, 0, 8, 8}});
  EXPECT_TRUE(empty->pixels.empty());

  Layer l = make(64, 64);
  l.draw_tiles(std::vector{png_tile(0, 0, 65, 8)});  // its header says wider than the layer
  EXPECT_EQ(l.state(0, 0), layer::kClear);
  // A tiny JPEG claiming 60000 x 60000 is refused from its header, before decoding.
  proto::Tile bomb = jpeg_tile(0, 0, 16, 16);
  // Looks for the JPEG frame header, marker ff c0. Two length bytes and one precision byte follow
  // it, then height at i + 5 and width at i + 7, high byte first: 0xea60 is 60000.
  for (size_t i = 0; i + 8 < bomb.jpeg.size(); ++i)
    if (bomb.jpeg[i] == 0xff && bomb.jpeg[i + 1] == 0xc0) {
      bomb.jpeg[i + 5] = 0xea, bomb.jpeg[i + 6] = 0x60, bomb.jpeg[i + 7] = 0xea, bomb.jpeg[i + 8] = 0x60;
      break;
    }
  // With the caller's limits at their maximum, the refusal has to come from the decoder's own
  // limit: 60000 x 60000 is 3.6 billion pixels, far above 2^28.
  EXPECT_FALSE(imagecodec::decode_rgba(bomb.jpeg, 0xffffffffu, 0xffffffffu));
  Layer big = make(4096, 4096);
  big.draw_tiles(std::vector{bomb});
  EXPECT_EQ(big.state(0, 0), layer::kClear);
}

// The result is true once at least one tile was drawn. An empty list, a buffer of three bytes per
// pixel, or only unusable tiles give false, while a bad tile beside a good one does no harm.
TEST(ApplyTiles, WritesDecodedPixelsOnlyIntoAPictureOfTheRightSize) {
  Bytes pic(100 * 100 * 4, 7);
  EXPECT_FALSE(refine::apply_tiles(pic, 100, 100, {}));
  EXPECT_FALSE(refine::apply_tiles(std::span(pic).first(100 * 100 * 3), 100, 100, std::vector{png_tile(0, 0, 8, 8)}));
  EXPECT_EQ(pic, Bytes(100 * 100 * 4, 7));
  proto::Tile junk{0, 0, 8, 8, Bytes{1, 2, 3}};
  EXPECT_FALSE(refine::apply_tiles(pic, 100, 100, std::vector{junk, png_tile(100, 0, 4, 4)}));
  EXPECT_TRUE(refine::apply_tiles(pic, 100, 100, std::vector{junk, png_tile(96, 98, 8, 8, 50)}));
  EXPECT_EQ(pic[(98 * 100 + 96) * 4], 50);
  EXPECT_EQ(pic[(98 * 100 + 96) * 4 + 3], 255);
  // The row just above the tile keeps its old value, so nothing was written outside.
  EXPECT_EQ(pic[(97 * 100 + 96) * 4], 7);
}

}  // namespace
