/*
 * Checks NV12 scaling, row packing and RGB conversion against results worked out in the tests
 * themselves. Ramp pictures, whose sample values encode their position, show where a crop was
 * taken from; seeded noise shows whether averages and row copies are exact. Sources go in as flat
 * byte buffers with the luma plane first and the interleaved U/V rows behind it, and results come
 * back through an output vector that must keep its old content when a call is refused. The tests
 * share no state, and the fixed seeds make a failure repeatable.
 */
#include <gtest/gtest.h>

#include <random>

#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_convert.hpp"

namespace {

using meetcam::Nv12Crop;

// The same seed gives the same bytes on each run. One 32-bit draw is spent per byte and only its
// low 8 bits are kept.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

// NV12 whose luma byte is (x + 3y) and whose U/V are the pair / chroma row numbers,
// so a copied region can be located.
std::vector<uint8_t> ramp_nv12(uint32_t w, uint32_t h) {
  // w*h luma bytes, then h/2 chroma rows of w bytes, so chroma row r starts at w*h + r*w. The
  // tests below locate samples with the same formula.
  std::vector<uint8_t> v(size_t(w) * h + size_t(w) * (h / 2));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = uint8_t(x + 3 * y);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t p = 0; p < w / 2; ++p) {
      // Values wrap at 256, so comparisons against pair or row numbers need the same uint8_t cast.
      v[size_t(w) * h + size_t(r) * w + 2 * p] = uint8_t(p);
      v[size_t(w) * h + size_t(r) * w + 2 * p + 1] = uint8_t(r);
    }
  return v;
}

TEST(MeetcamScale, CropOffsetsAndCopies) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    uint32_t x0, y0;  // luma offset of the region copied unchanged
  };
  // Same size after the crop: the crop region comes out unchanged.
  const Case cases[] = {
      {640, 480, 640, 360, 0, 60},  // taller source: rows 60..419, chroma rows 30..209
      {800, 360, 640, 360, 80, 0},  // wider source
      {646, 360, 640, 360, 2, 0},   // x0 = 3 rounded down to even, chroma offset 6 / 4 = 1 pair
      {640, 360, 640, 360, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    auto src = ramp_nv12(c.sw, c.sh);
    std::vector<uint8_t> out;
    ASSERT_TRUE(meetcam::scale_nv12(src, c.sw, c.sh, c.dw, c.dh, out));
    // NV12 takes 1.5 bytes per pixel: 640x360 gives 345600.
    ASSERT_EQ(out.size(), size_t(c.dw) * c.dh * 3 / 2);
    for (uint32_t y = 0; y < c.dh; y += 7)
      for (uint32_t x = 0; x < c.dw; x += 5)
        ASSERT_EQ(out[size_t(y) * c.dw + x], src[size_t(c.y0 + y) * c.sw + c.x0 + x]) << x << "," << y;
    // Divided by 4 because half the surplus is cut on each side and one chroma sample spans two
    // luma samples. For 800 to 640 that is 160 / 4 = 40 pairs, the same place as luma column 80;
    // for 480 to 360 it is 120 / 4 = 30 chroma rows.
    uint32_t cx0 = (c.sw - c.dw) / 4, cy0 = (c.sh - c.dh) / 4;
    const uint8_t* oc = out.data() + size_t(c.dw) * c.dh;
    for (uint32_t r = 0; r < c.dh / 2; r += 5)
      for (uint32_t p = 0; p < c.dw / 2; p += 3) {
        // The sum can pass 255, for example 40 + 318 = 358, which the cast wraps to 102 just as
        // the ramp did.
        ASSERT_EQ(oc[size_t(r) * c.dw + 2 * p], uint8_t(cx0 + p));
        ASSERT_EQ(oc[size_t(r) * c.dw + 2 * p + 1], uint8_t(cy0 + r));
      }
  }
}

TEST(MeetcamScale, AreaAverageOfBlocks) {
  // 1920x1080 -> 640x360 averages 3x3 blocks (rounded down); 1280x720 -> 640x360 2x2 blocks.
  for (uint32_t k : {2u, 3u}) {
    uint32_t sw = 640 * k, sh = 360 * k;
    auto src = noise(size_t(sw) * sh * 3 / 2, k);
    std::vector<uint8_t> out;
    ASSERT_TRUE(meetcam::scale_nv12(src, sw, sh, 640, 360, out));
    // The last row and column are included so that the final block must end exactly at the picture
    // edge: for k = 3, y = 359 reads source rows 1077 to 1079.
    for (uint32_t y : {0u, 17u, 359u})
      for (uint32_t x : {0u, 101u, 639u}) {
        unsigned sum = 0;
        for (uint32_t dy = 0; dy < k; ++dy)
          for (uint32_t dx = 0; dx < k; ++dx) sum += src[size_t(k * y + dy) * sw + k * x + dx];
        // Integer division drops the remainder: a 3x3 sum of 1000 must give 111, and rounding to
        // nearest would fail on other sums such as 1004.
        EXPECT_EQ(out[size_t(y) * 640 + x], sum / (k * k)) << k << ": " << x << "," << y;
      }
    // A V sample: pairs of the chroma plane averaged by the same blocks.
    uint32_t r = 100, p = 200;
    unsigned sum = 0;
    // The chroma rows and pairs scale by k like luma. With k = 3 this reads rows 300 to 302 and
    // pairs 600 to 602; the trailing + 1 picks V out of the U/V pair.
    for (uint32_t dy = 0; dy < k; ++dy)
      for (uint32_t dx = 0; dx < k; ++dx) sum += src[size_t(sw) * sh + size_t(k * r + dy) * sw + 2 * (k * p + dx) + 1];
    EXPECT_EQ(out[640 * 360 + size_t(r) * 640 + 2 * p + 1], sum / (k * k));
  }
}

TEST(MeetcamScale, FastPathEqualsGeneralPathForEvenTargets) {
  // 2x2 is the smallest target here and has a single chroma pair, so both paths are also compared
  // where there is next to nothing to iterate over.
  for (auto [dw, dh] : {std::pair{640u, 360u}, std::pair{320u, 180u}, std::pair{2u, 2u}}) {
    uint32_t sw = 2 * dw, sh = 2 * dh;
    auto src = noise(size_t(sw) * sh * 3 / 2, dw);
    // The crop is the whole source, luma first and then chroma at half the size, which makes the
    // reduction exactly 2:1. The last argument of the calls below is the only difference between
    // them.
    Nv12Crop c{0, 0, sw, sh, 0, 0, sw / 2, sh / 2};
    std::vector<uint8_t> fast, general;
    ASSERT_TRUE(meetcam::scale_nv12_crop(src, sw, sh, c, dw, dh, fast, true));
    ASSERT_TRUE(meetcam::scale_nv12_crop(src, sw, sh, c, dw, dh, general, false));
    EXPECT_EQ(fast, general) << dw << "x" << dh;
  }
}

TEST(MeetcamScale, OddSourceWidthAddressesChromaRowsBySourceWidth) {
  // A packed NV12 row is as long as the picture is wide; with 641 columns the
  // chroma row r starts at 641*r, not 640*r.
  uint32_t sw = 641, sh = 360;
  // Luma and the unpaired 641st byte of each chroma row hold 100. With rows wrongly taken as 640
  // long, chroma row 1 would start on that spare byte and read 100, 50 instead of 50, 200, so the
  // error shows from the second row on.
  std::vector<uint8_t> src(size_t(sw) * sh + size_t(sw) * (sh / 2), 100);
  uint8_t* c = src.data() + size_t(sw) * sh;
  for (uint32_t r = 0; r < sh / 2; ++r)
    for (uint32_t p = 0; p < sw / 2; ++p) {
      c[size_t(r) * sw + 2 * p] = 50;
      c[size_t(r) * sw + 2 * p + 1] = 200;
    }
  std::vector<uint8_t> out;
  ASSERT_TRUE(meetcam::scale_nv12(src, sw, sh, 640, 360, out));
  const uint8_t* oc = out.data() + 640 * 360;
  for (size_t i = 0; i < 640 * 180; i += 2) {
    ASSERT_EQ(oc[i], 50) << i;
    ASSERT_EQ(oc[i + 1], 200) << i;
  }
}

TEST(MeetcamScale, UpscalingRepeatsSamples) {
  // 4x4 to 8x8 turns each source sample into a 2x2 block: output columns 6 and 7 both read source
  // column 3. The two chroma pairs of a row likewise become U = 0, 0, 1, 1.
  auto src = ramp_nv12(4, 4);
  std::vector<uint8_t> out;
  ASSERT_TRUE(meetcam::scale_nv12(src, 4, 4, 8, 8, out));
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out[y * 8 + x], src[(y / 2) * 4 + x / 2]);
  const uint8_t* oc = out.data() + 64;
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(oc[r * 8 + 2 * p], uint8_t(p / 2));
}

TEST(MeetcamConvert, PreconditionsLeaveOutputUntouched) {
  // Starts non-empty so that a clear or resize before the refusal is noticed.
  const std::vector<uint8_t> keep = {1, 2, 3};
  // 921600 bytes cover what the cases ask for, except where a span is cut short on purpose, so a
  // refusal comes from the condition named in the case.
  auto big = noise(640 * 480 * 3, 1);
  struct Case {
    const char* what;
    std::function<bool(std::vector<uint8_t>&)> call;
  };
  // The short sources lack exactly one byte. For packing, 10 luma and 5 chroma rows of 1280 need
  // 19200 bytes; 19199 would still hold the 1278 visible bytes of the last row, so the padding of
  // the last row is required too.
  const Case cases[] = {
      {"scale 1xN source", [&](auto& o) { return meetcam::scale_nv12(big, 1, 100, 640, 360, o); }},
      {"scale 1xN target", [&](auto& o) { return meetcam::scale_nv12(big, 640, 360, 1, 100, o); }},
      {"scale short source",
       [&](auto& o) { return meetcam::scale_nv12(std::span(big).first(640 * 360 * 3 / 2 - 1), 640, 360, 320, 180, o); }},
      {"rgb short source",
       [&](auto& o) { return meetcam::convert_rgb_frame(std::span(big).first(640 * 480 * 3 - 1), 640, 480, 640, 360, o); }},
      {"rgb 1xN target", [&](auto& o) { return meetcam::convert_rgb_frame(big, 640, 480, 1, 360, o); }},
      {"pack stride below width", [&](auto& o) { return meetcam::pack_nv12(big, 100, 101, 10, o); }},
      {"pack short source", [&](auto& o) { return meetcam::pack_nv12(std::span(big).first(1280 * 15 - 1), 1280, 1278, 10, o); }},
      {"pack zero width", [&](auto& o) { return meetcam::pack_nv12(big, 16, 0, 10, o); }},
  };
  for (const auto& c : cases) {
    auto out = keep;
    EXPECT_FALSE(c.call(out)) << c.what;
    EXPECT_EQ(out, keep) << c.what;
  }
}

TEST(MeetcamConvert, PackDropsRowPadding) {
  // Two padding bytes per row and 6 + 3 = 9 rows. The padding holds noise as well, so a copy that
  // kept it would shift the following rows.
  uint32_t stride = 1280, w = 1278, h = 6;
  auto src = noise(size_t(stride) * (h + h / 2), 7);
  std::vector<uint8_t> out;
  ASSERT_TRUE(meetcam::pack_nv12(src, stride, w, h, out));
  ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
  for (uint32_t r = 0; r < h + h / 2; ++r)
    EXPECT_TRUE(std::equal(out.begin() + size_t(r) * w, out.begin() + size_t(r + 1) * w, src.begin() + size_t(r) * stride))
        << r;
}

TEST(MeetcamConvert, RgbFrameCropsAndAverages) {
  // 640x480 -> 640x360 keeps rows 60..419: the output equals converting those rows directly.
  auto rgb = noise(640 * 480 * 3, 3);
  std::vector<uint8_t> out, want;
  ASSERT_TRUE(meetcam::convert_rgb_frame(rgb, 640, 480, 640, 360, out));
  // (480 - 360) / 2 = 60 rows are cut at the top and the same at the bottom; the end iterator at
  // row 420 is exclusive.
  std::vector<uint8_t> rows(rgb.begin() + 60 * 640 * 3, rgb.begin() + 420 * 640 * 3);
  // The colour formula itself is not under test: the same converter produces the expected picture,
  // so a mismatch points to the crop or the averaging.
  h264::rgb_to_nv12(rows, 640, 360, want);
  EXPECT_EQ(out, want);
  // Equal sizes only convert.
  ASSERT_TRUE(meetcam::convert_rgb_frame(rows, 640, 360, 640, 360, out));
  EXPECT_EQ(out, want);
  // 2:1 averages each byte of a 2x2 block separately.
  std::vector<uint8_t> half(320 * 180 * 3);
  // The expected order is average first, convert second. Averaging after the conversion would
  // round differently and no longer match byte for byte.
  for (uint32_t y = 0; y < 180; ++y)
    for (uint32_t x = 0; x < 320; ++x)
      for (int k = 0; k < 3; ++k) {
        unsigned s = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) s += rows[((2 * y + dy) * 640 + 2 * x + dx) * 3 + k];
        half[(y * 320 + x) * 3 + k] = uint8_t(s / 4);
      }
  h264::rgb_to_nv12(half, 320, 180, want);
  ASSERT_TRUE(meetcam::convert_rgb_frame(rows, 640, 360, 320, 180, out));
  EXPECT_EQ(out, want);
}

}  // namespace
