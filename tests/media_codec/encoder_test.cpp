/*
 * Checks how a picture of three bytes a pixel becomes a message. JpegEncoder keeps the last
 * picture it accepted as a reference: encode compares the next one with it and gives nothing, a
 * set of changed tiles or the whole picture, and then the reference follows. The free functions
 * are tested on their own: merge_tiles joins flagged grid cells into rectangles, encode_jpeg
 * compresses one picture, and scale_rgb turns four-byte pixels into three-byte ones at another
 * size.
 */
#include "media/codec/encoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "media/codec/image_codec.hpp"

namespace {

using encoder::JpegEncoder;
using encoder::TileRect;
using Bytes = std::vector<uint8_t>;

Bytes gradient(uint32_t w, uint32_t h) {
  Bytes b(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[(size_t{y} * w + x) * 3];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
    }
  return b;
}

// Flipping all bits of the first channel is sure to change it, and a second touch of the same
// pixel restores the old value.
void touch(Bytes& b, uint32_t w, uint32_t x, uint32_t y) { b[(size_t{y} * w + x) * 3] ^= 0xff; }

// std::get throws if the message holds a whole frame, so a wrong kind of message fails the test.
const proto::Tiles& tiles_of(const encoder::EncodedFrame& f) { return std::get<proto::Tiles>(f.msg); }

TEST(JpegEncoder, FirstPictureIsWholeAndAnUnchangedOneSendsNothing) {
  JpegEncoder enc;
  EXPECT_EQ(enc.quality_full, 62);
  EXPECT_EQ(enc.quality_tiles, 72);
  // A black picture equals a zero-filled buffer. It must still be sent the first time, because no
  // reference exists yet.
  const Bytes black(64 * 48 * 3, 0);
  auto f = enc.encode(black, 64, 48);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key);
  const auto& frame = std::get<proto::Frame>(f->msg);
  EXPECT_EQ(frame.width, 64u);
  EXPECT_EQ(f->bytes, frame.jpeg.size());
  EXPECT_TRUE(imagecodec::is_jpeg(frame.jpeg));
  EXPECT_FALSE(enc.encode(black, 64, 48));
  EXPECT_EQ(enc.reference().size(), black.size());
  enc.reset();
  EXPECT_TRUE(enc.encode(black, 64, 48)->key);
  // Same bytes, other size: whole picture.
  EXPECT_TRUE(enc.encode(black, 48, 64)->key);
}

TEST(JpegEncoder, ChangedPixelsBecomeTilesOfTheirGridCells) {
  JpegEncoder enc;
  Bytes pic = gradient(1920, 1080);
  ASSERT_TRUE(enc.encode(pic, 1920, 1080));
  // Pixel (100, 70) lies in column 1, row 1 of the 64-pixel grid, so the tile starts at (64, 64).
  touch(pic, 1920, 100, 70);
  auto f = enc.encode(pic, 1920, 1080);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->key);
  const auto& t = tiles_of(*f);
  ASSERT_EQ(t.tiles.size(), 1u);
  EXPECT_EQ((std::array{t.tiles[0].x, t.tiles[0].y, t.tiles[0].w, t.tiles[0].h}), (std::array{64u, 64u, 64u, 64u}));
  EXPECT_EQ(f->bytes, t.tiles[0].jpeg.size());
  // The tile carries the new pixels at its place.
  auto dec = imagecodec::decode_rgba(t.tiles[0].jpeg, 64, 64);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->width, 64u);
  // JPEG is lossy, so the decoded pixel is compared with a tolerance of 12.
  EXPECT_NEAR(dec->rgba[0], 64, 12);  // gradient at (64, 64)
  EXPECT_NEAR(dec->rgba[2], 128, 12);
  // Sending tiles also updates the reference; otherwise the same change would be sent again with
  // the next picture.
  EXPECT_EQ(enc.reference()[(size_t{70} * 1920 + 100) * 3], pic[(size_t{70} * 1920 + 100) * 3]);

  JpegEncoder small;
  Bytes p2 = gradient(100, 100);
  small.encode(p2, 100, 100);
  touch(p2, 100, 99, 99);
  f = small.encode(p2, 100, 100);
  ASSERT_TRUE(f);
  const auto& t2 = tiles_of(*f).tiles;
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ((std::array{t2[0].x, t2[0].y, t2[0].w, t2[0].h}), (std::array{64u, 64u, 36u, 36u}));
}

TEST(MergeTiles, RunsContinueOnlyWithTheSameColumns) {
  // Flags run row by row; the wanted rectangles are column, row, width and height in tiles. A run
  // grows downwards only if the next row has a run with the same start and width. A finished
  // rectangle is emitted as soon as it ends: in "ended rows first" column 2 stops after row 0 and
  // so precedes column 0, which lasts to row 2.
  struct Case {
    const char* name;
    uint32_t cols, rows;
    std::vector<uint8_t> flags;
    std::vector<TileRect> want;
  } cases[] = {
      {"block", 6, 2, {0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0}, {{2, 0, 3, 2}}},
      {"wider below", 6, 2, {0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1}, {{2, 0, 3, 1}, {2, 1, 4, 1}}},
      {"ended rows first", 4, 3, {1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1}, {{2, 0, 1, 1}, {0, 0, 1, 3}, {3, 2, 1, 1}}},
      {"split run", 5, 2, {1, 1, 1, 0, 0, 1, 0, 1, 0, 0}, {{0, 0, 3, 1}, {0, 1, 1, 1}, {2, 1, 1, 1}}},
      {"none", 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"all", 2, 2, {1, 1, 1, 1}, {{0, 0, 2, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder::merge_tiles(c.flags, c.cols, c.rows), c.want) << c.name;
  EXPECT_TRUE(encoder::merge_tiles(std::vector<uint8_t>{1}, 2, 2).empty());  // short flag list
}

TEST(JpegEncoder, ManyOrLargeChangesSendTheWholePicture) {
  {
    JpegEncoder enc;  // 640 x 128: 10 x 2 tiles; 12 of 20 is exactly 0.6
    Bytes pic = gradient(640, 128);
    enc.encode(pic, 640, 128);
    // The twelve cells form a block of 6 x 2, which is why one merged tile is expected. A share of
    // exactly 0.6 still goes out as tiles.
    for (uint32_t c = 0; c < 6; ++c) touch(pic, 640, c * 64, 0), touch(pic, 640, c * 64, 64);
    auto f = enc.encode(pic, 640, 128);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->key);
    EXPECT_EQ(tiles_of(*f).tiles.size(), 1u);
    // These touches restore the old values, but the reference already holds the first round, so
    // the twelve cells count as changed again. One more makes 13 of 20, or 0.65, and the whole
    // picture is sent.
    for (uint32_t c = 0; c < 6; ++c) touch(pic, 640, c * 64, 0), touch(pic, 640, c * 64, 64);
    touch(pic, 640, 6 * 64, 0);
    f = enc.encode(pic, 640, 128);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->key);
    EXPECT_TRUE(std::holds_alternative<proto::Frame>(f->msg));
  }
  {
    JpegEncoder enc;  // checkerboard of 97 single tiles over 30 x 17 tiles: well under 60 %
    Bytes pic = gradient(1920, 1080);
    enc.encode(pic, 1920, 1080);
    int n = 0;
    // The flagged cells meet only at their corners, so merging leaves all 97 separate. They are
    // just 19 % of 510 cells; it is their number that forces the whole picture.
    for (uint32_t r = 0; r < 17 && n < 97; ++r)
      for (uint32_t c = (r & 1); c < 30 && n < 97; c += 2, ++n) touch(pic, 1920, c * 64, r * 64);
    auto f = enc.encode(pic, 1920, 1080);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->key);
  }
}

TEST(JpegEncoder, RefusedPicturesLeaveTheReferenceAlone) {
  JpegEncoder enc;
  Bytes pic = gradient(64, 64);
  EXPECT_FALSE(enc.encode(std::span(pic).first(100), 64, 64));  // short for its size
  EXPECT_EQ(enc.width(), 0u);
  // No bytes is the right length for 0 x 0, so it is the size itself that is refused. The second
  // call shows that the first left nothing behind to compare with.
  EXPECT_FALSE(enc.encode({}, 0, 0));
  EXPECT_FALSE(enc.encode({}, 0, 0));
  // JPEG stores width and height in 16 bits, so 70000 cannot be written.
  EXPECT_FALSE(enc.encode_full({}, 70000, 1));
  ASSERT_TRUE(enc.encode(pic, 64, 64));
  const Bytes ref(enc.reference().begin(), enc.reference().end());
  // Short by one pixel: the result is empty as for an unchanged picture, and the old reference and
  // size remain for the next comparison.
  EXPECT_TRUE(enc.encode(std::span(pic).first(pic.size() - 3), 64, 64) == std::nullopt);
  EXPECT_EQ(Bytes(enc.reference().begin(), enc.reference().end()), ref);
  EXPECT_EQ(enc.width(), 64u);
}

TEST(EncodeJpeg, RefusesWhatJpegCannotCarry) {
  EXPECT_FALSE(encoder::encode_jpeg(Bytes(13), 2, 2, 80));  // length mismatch
  EXPECT_FALSE(encoder::encode_jpeg({}, 0, 5, 80));
  // The length fits the size here, so only the width, one above the largest JPEG allows, can cause
  // the refusal.
  EXPECT_FALSE(encoder::encode_jpeg(Bytes(65536 * 3), 65536, 1, 80));
  EXPECT_FALSE(encoder::encode_jpeg(Bytes(12), 2, 2, 101));  // quality out of range
  auto ok = encoder::encode_jpeg(Bytes(2 * 2 * 3, 9), 2, 2, 80);
  ASSERT_TRUE(ok);
  // The reused per-thread buffer never leaks into the next, smaller picture.
  auto big = encoder::encode_jpeg(gradient(512, 512), 512, 512, 90);
  auto again = encoder::encode_jpeg(Bytes(2 * 2 * 3, 9), 2, 2, 80);
  ASSERT_TRUE(big && again);
  EXPECT_EQ(*ok, *again);
}

TEST(ScaleRgb, ConvertsAndBoxFilters) {
  const Bytes px{10, 20, 30, 0, 11, 21, 31, 0, 13, 23, 35, 0};
  // One box covers all three pixels: (10 + 11 + 13) / 3 gives 11, and (30 + 31 + 35) / 3 gives 32.
  // The fourth byte is dropped, and the last argument swaps the first and third channel.
  EXPECT_EQ(encoder::scale_rgb(px, 3, 1, 1, 1, false), (Bytes{11, 21, 32}));
  EXPECT_EQ(encoder::scale_rgb(px, 3, 1, 1, 1, true), (Bytes{32, 21, 11}));
  EXPECT_EQ(encoder::scale_rgb(px, 3, 1, 3, 1, true), (Bytes{30, 20, 10, 31, 21, 11, 35, 23, 13}));
  // Upscale repeats, a short input leaves the rest 0, zero sizes give zeros.
  EXPECT_EQ(encoder::scale_rgb(std::span(px).first(4), 1, 1, 2, 1, false), (Bytes{10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(encoder::scale_rgb(std::span(px).first(4), 3, 1, 3, 1, false), (Bytes{10, 20, 30, 0, 0, 0, 0, 0, 0}));
  // Only one of the four pixels in the box is present. The result is 0, not an average over what
  // is there.
  EXPECT_EQ(encoder::scale_rgb(std::span(px).first(4), 2, 2, 1, 1, false), (Bytes{0, 0, 0}));
  EXPECT_EQ(encoder::scale_rgb(px, 0, 1, 2, 1, false), Bytes(6, 0));
  EXPECT_TRUE(encoder::scale_rgb(px, 3, 1, 0, 0, false).empty());
  // 4 x 2 -> 2 x 1 averages 2 x 2 boxes.
  Bytes q(4 * 2 * 4, 0);
  // Pixel i holds 10 * i in its first channel. The left box takes pixels 0, 1, 4 and 5, giving 25;
  // the right one takes 2, 3, 6 and 7, giving 45.
  for (size_t i = 0; i < 8; ++i) q[4 * i] = uint8_t(i * 10);
  auto s = encoder::scale_rgb(q, 4, 2, 2, 1, false);
  EXPECT_EQ(s[0], (0 + 10 + 40 + 50) / 4);
  EXPECT_EQ(s[3], (20 + 30 + 60 + 70) / 4);
}

}  // namespace
