// How JPEG pictures from the host land in the shared picture slot.
#include <gtest/gtest.h>

#include "media/codec/encoder.hpp"
#include "media/codec/layer.hpp"
#include "viewer/session/viewer_picture.hpp"

namespace {

// Widening w before the multiplication keeps the byte count out of 32-bit arithmetic. The loop
// steps by three, one RGB pixel at a time.
std::vector<uint8_t> solid_rgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> v(size_t(w) * h * 3);
  for (size_t i = 0; i < v.size(); i += 3) v[i] = r, v[i + 1] = g, v[i + 2] = b;
  return v;
}

// A fatal assertion cannot be used in a function that returns a value, so a failed encode is
// recorded and empty bytes go back to the caller.
proto::Bytes jpeg(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  auto j = encoder::encode_jpeg(solid_rgb(w, h, r, g, b), w, h, 90);
  EXPECT_TRUE(j);
  return j ? *j : proto::Bytes{};
}

std::shared_ptr<app_core::HostState> state() { return app_core::make_host_state({}); }

TEST(BlitRgb, CopiesInsideAndRefusesWhatDoesNotFit) {
  // 4 x 3 pixels at four bytes each, 48 bytes in all; the rows below count on that number.
  std::vector<uint8_t> pic(4 * 3 * 4, 0);
  std::vector<uint8_t> tile = {1, 2, 3, 4, 5, 6};  // 2 x 1
  EXPECT_TRUE(viewer::blit_rgb(pic, 4, 3, 2, 2, tile, 2, 1));
  // Pixel (2, 2) starts at (2 * 4 + 2) * 4 = 40, so the two pixels fill bytes 40 to 47, the very
  // end of the buffer. A tile that touches both far edges must still fit, and each RGB pixel gains
  // an alpha of 255.
  size_t at = (2 * 4 + 2) * 4;
  EXPECT_EQ(std::vector<uint8_t>(pic.begin() + at, pic.begin() + at + 8),
            (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  const auto before = pic;
  struct Case {
    uint32_t x, y, w, h;
    size_t tile_bytes, pic_bytes;
  };
  // In order: past the right edge (3 + 2 > 4), below the last row, no width, no height, a tile one
  // byte short, a picture one byte short. In the last row x + w wraps to 1 in 32 bits, so a plain
  // sum check would let it through.
  for (const Case& c : {Case{3, 0, 2, 1, 6, 48}, Case{0, 3, 2, 1, 6, 48}, Case{0, 0, 0, 1, 6, 48},
                        Case{0, 0, 2, 0, 6, 48}, Case{0, 0, 2, 1, 5, 48}, Case{0, 0, 2, 1, 6, 47},
                        Case{0xffffffffu, 0, 2, 1, 6, 48}}) {
    std::vector<uint8_t> t(c.tile_bytes, 9);
    std::span<uint8_t> p(pic.data(), c.pic_bytes);
    EXPECT_FALSE(viewer::blit_rgb(p, 4, 3, c.x, c.y, t, c.w, c.h)) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  // A refusal must come before the first write: not even the part that would fit may be drawn.
  EXPECT_EQ(pic, before);
}

TEST(ViewerPicture, FramePublishesTheDecodedSizeAndRefusesHugeClaims) {
  auto s = state();
  main::SlotValue pic;
  // The message claims another size than its JPEG holds: the decoded size is published.
  viewer::apply_frame({640, 480, jpeg(64, 48, 200, 10, 10)}, pic, *s);
  auto p = s->picture.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 64u);
  EXPECT_EQ(p->height, 48u);
  EXPECT_EQ(p->rgba.size(), 64u * 48 * 4);
  EXPECT_EQ(p->seq, 1u);
  EXPECT_EQ(s->picture_kind.load(), app_core::kPictureJpeg);
  // JPEG is lossy, so the colour is compared with a tolerance.
  EXPECT_NEAR(p->rgba[0], 200, 4);

  // A following Tiles for the claimed size is dropped whole.
  proto::Tiles t{640, 480, {{0, 0, 8, 8, jpeg(8, 8, 0, 0, 255)}}};
  // The slot holds 64 x 48 while the tiles claim 640 x 480. Their offsets belong to another
  // picture, so even a tile that would fit is not drawn.
  EXPECT_EQ(viewer::apply_tiles(t, pic, *s).pictures, 0u);
  EXPECT_EQ(s->picture.get()->seq, 1u);

  // Sizes beyond 16384 a side or 2^28 pixels are refused, the picture stays.
  for (auto [w, h] : {std::pair{16385u, 16u}, std::pair{16u, 16385u}, std::pair{16384u, 16385u},
                      std::pair{16384u, 16384u + 1}}) {
    // The JPEG itself is small and valid, so the claimed size is the only ground for refusing it.
    viewer::apply_frame({w, h, jpeg(8, 8, 1, 2, 3)}, pic, *s);
    EXPECT_EQ(s->picture.get()->width, 64u) << w << "x" << h;
  }
  // Garbage instead of a JPEG is dropped.
  viewer::apply_frame({64, 48, {0xff, 0xd8, 0xff, 0, 1, 2}}, pic, *s);
  EXPECT_EQ(s->picture.get()->seq, 1u);
}

TEST(ViewerPicture, TilesDrawWhatFitsAndPublishOnce) {
  auto s = state();
  main::SlotValue pic;
  // Tiles need a picture of the same size to draw on; black makes it visible where one landed.
  viewer::apply_frame({32, 32, jpeg(32, 32, 0, 0, 0)}, pic, *s);
  proto::Tiles t{32, 32,
                 {{16, 16, 16, 16, jpeg(16, 16, 250, 250, 250)},
                  {24, 24, 16, 16, jpeg(16, 16, 0, 250, 0)},  // reaches past the edge: skipped
                  {0, 0, 8, 8, {1, 2, 3}}}};                     // does not decode: skipped
  // Three tiles go in, one is drawn, and seq rises by one for the whole message.
  auto e = viewer::apply_tiles(t, pic, *s);
  EXPECT_EQ(e.pictures, 1u);
  auto p = s->picture.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, 2u);
  // (20, 20) lies in the white tile, which covers 16 to 31 on both axes. (4, 4) lies where the
  // tile that does not decode would have gone, so it must still be black.
  size_t inside = (20 * 32 + 20) * 4, outside = (4 * 32 + 4) * 4;
  EXPECT_GT(p->rgba[inside], 240);
  EXPECT_GT(p->rgba[inside + 1], 240);  // the green tile did not land
  EXPECT_LT(p->rgba[outside], 10);
  EXPECT_EQ(p->rgba[inside + 3], 255);

  // Nothing drawn: nothing published.
  proto::Tiles none{32, 32, {{30, 30, 8, 8, jpeg(8, 8, 9, 9, 9)}}};
  EXPECT_EQ(viewer::apply_tiles(none, pic, *s).pictures, 0u);
  EXPECT_EQ(s->picture.get()->seq, 2u);
}

TEST(ViewerPicture, DamageMakesAFreshLayerForANewSizeAndRefusesHugeOnes) {
  auto s = state();
  viewer::apply_damage({128, 64, {{0, 0, 8, 8}}}, *s);
  auto l = s->overlay_layer.get();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->width, 128u);
  EXPECT_EQ(l->cols, 2u);
  viewer::apply_damage({100, 70, {}}, *s);
  auto l2 = s->overlay_layer.get();
  ASSERT_TRUE(l2);
  // Another size puts a new layer object into the slot; the one already handed out as l is not
  // resized under its reader.
  EXPECT_NE(l2, l);
  EXPECT_EQ(l2->height, 70u);
  viewer::apply_damage({20000, 70, {}}, *s);
  // A refused size leaves the slot as it was, with the same object in it.
  EXPECT_EQ(s->overlay_layer.get(), l2);
}

}  // namespace
