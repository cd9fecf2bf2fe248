/*
 * Checks the helpers around the camera source reader: copying a sample into a tightly packed NV12
 * picture, choosing a native format, reading the current size and describing a media type. The
 * format tests run on a fake device whose format list is given by the test, so no camera is
 * needed. The picture copy works on plain buffers, where a pitch of 0 means that no row length is
 * known.
 */
#include <gtest/gtest.h>

#include "media/codec/meetcam_reader.hpp"
#include "tests/support/fake_camera.hpp"

namespace {

using camdev::kNV12;
using camdev::kYUYV;
using fakecam::fmt;
using meetcam::Sample;
using meetcam::Size;

// The order of the formats matters: it is the index order of native_type() and decides between
// equal scores.
meetcam::SourceReader reader_with(std::vector<camdev::NativeFormat> formats) {
  fakecam::Script s;
  s.formats = std::move(formats);
  auto alive = std::make_shared<std::atomic<int>>(0);
  return meetcam::SourceReader(std::make_unique<fakecam::Device>(std::move(s), alive));
}

TEST(BildHolen, TwoDimensionalAndFlatPaths) {
  struct Case {
    const char* what;
    uint32_t W, H;
    uint64_t length;
    int64_t pitch;
    std::optional<Size> want;
  };
  // With a pitch, the row count is length / pitch and two thirds of it are luma: 2073600 / 1280 =
  // 1620 rows, so 1080. The failing padded case has 450 rows where 540 are needed, and its 316800
  // bytes are also below the 345600 of a flat picture. In the fourfold flat case 921600 bytes hold
  // 1044x588, which takes 920808.
  const Case cases[] = {
      {"2D, more rows than expected: width = pitch", 1280, 720, 1280ull * 1080 * 3 / 2, 1280, Size{1280, 1080}},
      {"2D, padded pitch", 640, 360, 704ull * 360 * 3 / 2, 704, Size{640, 360}},
      {"2D, too few rows falls back to flat and fails", 640, 360, 704ull * 300 * 3 / 2, 704, std::nullopt},
      {"flat, exact", 640, 360, 640ull * 360 * 3 / 2, 0, Size{640, 360}},
      {"flat, twice the size: first picture", 640, 360, 640ull * 360 * 2, 0, Size{640, 360}},
      {"flat, four times: a larger picture", 640, 360, 640ull * 360 * 4, 0, Size{1044, 588}},
      {"flat, short", 640, 360, 640ull * 360 * 3 / 2 - 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.length);
    // Neighbouring bytes differ and the pattern repeats after 256. Row 5 starts at 5 * 704 = 3520;
    // a copy that ignored the padding would read from 3200, and 320 is no multiple of 256, so it
    // would be caught.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7);
    // The old content must be gone after a success, which the exact size check below covers.
    std::vector<uint8_t> out = {42};
    auto got = meetcam::bild_holen(Sample{buf.data(), c.length, c.pitch, c.length}, c.W, c.H, out);
    EXPECT_EQ(got, c.want) << c.what;
    if (!got) continue;
    ASSERT_EQ(out.size(), size_t(got->first) * got->second * 3 / 2) << c.what;
    if (c.pitch == 0) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), buf.begin())) << c.what;
    } else {
      // Row 5 of the luma plane, without its padding.
      EXPECT_TRUE(std::equal(out.begin() + 5 * got->first, out.begin() + 6 * got->first,
                             buf.begin() + 5 * c.pitch))
          << c.what;
    }
  }
}

TEST(BestNativeNv12, PrefersAspectThenSizeThenCloseness) {
  struct Case {
    std::vector<camdev::NativeFormat> formats;
    uint32_t W, H, F;
    Size want;
  };
  // In the second case 640x480 is nearer in size to 1280x720, but it is 4:3, so the larger 16:9
  // format wins.
  const Case cases[] = {
      {{fmt(kNV12, 1920, 1080), fmt(kNV12, 640, 480), fmt(kNV12, 1280, 720)}, 1280, 720, 30, {1280, 720}},
      {{fmt(kNV12, 640, 480), fmt(kNV12, 1920, 1080)}, 1280, 720, 30, {1920, 1080}},
      // YUYV is not a native NV12 type.
      {{fmt(kYUYV, 1280, 720), fmt(kNV12, 640, 360)}, 1280, 720, 30, {640, 360}},
      // The closer rate wins within the same class.
      {{fmt(kNV12, 640, 360, 5), fmt(kNV12, 640, 360, 30)}, 640, 360, 30, {640, 360}},
  };
  for (const auto& c : cases) {
    auto r = reader_with(c.formats);
    auto best = meetcam::best_native_nv12(r, c.W, c.H, c.F);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best->size, c.want);
  }
  auto r = reader_with({fmt(kNV12, 640, 360, 5), fmt(kNV12, 640, 360, 30)});
  EXPECT_EQ(meetcam::best_native_nv12(r, 640, 360, 30)->rate, (Size{30, 1}));
  // Equal scores: the first listed.
  auto t = reader_with({fmt(kNV12, 640, 360, 25), fmt(kNV12, 640, 360, 35)});
  EXPECT_EQ(meetcam::best_native_nv12(t, 640, 360, 30)->rate, (Size{25, 1}));
  auto none = reader_with({fmt(kYUYV, 640, 360)});
  EXPECT_FALSE(meetcam::best_native_nv12(none, 640, 360, 30));
}

TEST(CurrentSize, EvenAndAtLeastTwo) {
  // Odd values are rounded down to even: 1279x719 becomes 1278x718. A width of 1 becomes 0, which
  // is below the minimum of 2, so there is no size at all.
  auto r = reader_with({fmt(kNV12, 1279, 719), fmt(kNV12, 1, 720)});
  ASSERT_TRUE(r.set_current_type(*r.native_type(0)));
  EXPECT_EQ(meetcam::current_size(r), (Size{1278, 718}));
  ASSERT_TRUE(r.set_current_type(*r.native_type(1)));
  EXPECT_FALSE(meetcam::current_size(r));
}

TEST(DescribeType, Texts) {
  meetcam::MediaType t;
  t.subtype = kNV12;
  t.size = Size{640, 360};
  // 30000 / 1001 is 29.97 and prints as 30.0 with one decimal.
  t.rate = Size{30000, 1001};
  t.stride = 640;
  EXPECT_EQ(meetcam::describe_type(t), "NV12 640x360 @30.0 fps, stride 640");
  meetcam::MediaType u;
  // An unprintable character of the code is shown as "?". Size, rate and stride are left unset
  // here and print as 0x0, ? and -1.
  u.subtype = camdev::fourcc('Y', 'U', 'V', '\x01');
  EXPECT_EQ(meetcam::describe_type(u), "YUV? 0x0 @? fps, stride -1");
  meetcam::MediaType rgb;
  rgb.subtype = 20;
  // A zero denominator prints as an unknown rate instead of being divided by.
  rgb.rate = Size{30, 0};
  EXPECT_EQ(meetcam::describe_type(rgb), "RGB24 0x0 @? fps, stride -1");
}

}  // namespace
