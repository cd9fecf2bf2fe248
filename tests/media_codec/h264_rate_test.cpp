#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/codec/h264_encoder.hpp"
#include "media/codec/rate_bucket.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using h264::RateBucket;

// A picture's size at a quantiser: half the bits every 6 steps, `at_base` at the base.
size_t size_at(uint32_t qp, double at_base) { return size_t(at_base * std::pow(2.0, (double(h264::kBaseQp) - qp) / 6)); }

TEST(RateBucket, HoldsTheRateAndReturnsToTheBaseQuantiser) {
  struct Case {
    const char* name;
    double at_base;  // bytes per picture at the base quantiser
    bool climbs;
    uint32_t depth_ms;
  };
  // 1 Mbit/s at 30 pictures a second: 4167 bytes a picture.
  const Case cases[] = {{"cheap", 1'000, false, 1000},
                        {"at the rate", 4'000, false, 1000},
                        {"four times", 16'000, true, 1000},
                        {"ten times", 40'000, true, 1000},
                        {"four times, a quarter second of room", 16'000, true, 250},
                        {"at the rate, a quarter second of room", 4'000, false, 250}};
  for (const auto& c : cases) {
    RateBucket b;
    b.configure(1'000'000, 30, h264::kBaseQp, 51, c.depth_ms);
    EXPECT_EQ(b.capacity(), int64_t(125'000) * c.depth_ms / 1000) << c.name;
    uint64_t total = 0;
    uint32_t top = 0;
    for (int i = 0; i < 300; ++i) {
      const uint32_t qp = b.next_qp();
      top = std::max(top, qp);
      const size_t n = size_at(qp, c.at_base);
      total += n;
      b.spent(n);
    }
    // Ten seconds: at most the rate plus the bucket's depth, plus a little for the
    // picture that finds the bucket dry.
    EXPECT_LE(total, 10 * 125'000 + uint64_t(b.capacity()) + size_at(h264::kBaseQp, c.at_base)) << c.name;
    EXPECT_EQ(top > h264::kBaseQp, c.climbs) << c.name << " reached " << top;
    // Cheap pictures again: the quantiser falls back to the base.
    for (int i = 0; i < 300; ++i) b.spent(size_at(b.next_qp(), 100));
    EXPECT_EQ(b.next_qp(), h264::kBaseQp) << c.name;
  }
}

// Pictures three shares dear at the base quantiser: once the quantiser has climbed, it
// comes back down only to where a picture costs about its share, though the bucket
// refills meanwhile. Stepping on while the bucket was full ran the pictures up to near
// three shares each, again and again.
TEST(RateBucket, TheQuantiserComesDownOnlyWhilePicturesCostLessThanTheirShare) {
  RateBucket b;
  b.configure(1'000'000, 30, h264::kBaseQp, 51);
  const double share = 125'000.0 / 30;
  size_t largest = 0;
  uint64_t total = 0;
  for (int i = 0; i < 600; ++i) {
    const size_t n = size_at(b.next_qp(), 3 * share);
    if (i >= 30) largest = std::max(largest, n);
    total += n;
    b.spent(n);
  }
  EXPECT_LE(double(largest), 1.3 * share) << "quantiser " << b.next_qp();
  EXPECT_GE(double(total), 0.9 * 600 * share) << "the rate is used";
}

// Keyframes five shares dear between pictures below their share: the first is coded as
// it comes; later ones where the first's size says they fit into what the bucket holds,
// which with a quarter second of room means coarser than the pictures around them.
TEST(RateBucket, AKeyframeIsCodedToFitWhatTheBucketHolds) {
  struct Case {
    uint32_t depth_ms;
    bool coarser;
  } cases[] = {{250, true}, {1000, false}};
  for (const auto& c : cases) {
    RateBucket b;
    b.configure(500'000, 10, h264::kBaseQp, 51, c.depth_ms);
    const double share = 62'500.0 / 10;
    for (int i = 0; i <= 200; ++i) {
      const bool key = i % 100 == 0;
      const uint32_t around = b.next_qp(), qp = b.next_qp(key);
      const size_t n = size_at(qp, (key ? 5 : 0.7) * share);
      if (key && i > 0) {
        EXPECT_EQ(qp > around, c.coarser) << c.depth_ms << " ms, picture " << i << ": " << qp << " against " << around;
        EXPECT_LE(int64_t(n), b.capacity()) << c.depth_ms << " ms, picture " << i;
      }
      if (!key) {
        EXPECT_EQ(qp, around);
      }
      b.spent(n, qp, key);
    }
  }
}

TEST(RateBucket, QuantiserCapAndNewRateKeepTheLevel) {
  RateBucket b;
  b.configure(1'000'000, 30, h264::kBaseQp, 20);
  EXPECT_EQ(b.next_qp(), 20u);  // a cap below the base wins
  for (int i = 0; i < 40; ++i) b.spent(200'000);
  EXPECT_EQ(b.next_qp(), 20u);  // also with the bucket dry
  b.configure(1'000'000, 30, h264::kBaseQp, 51);
  EXPECT_GT(b.next_qp(), h264::kBaseQp);  // the climb is kept across a new cap
  EXPECT_LT(b.level(), 0);
  b.configure(8'000'000, 0, h264::kBaseQp, 51);  // fps 0 counts as one
  EXPECT_EQ(b.capacity(), 1'000'000);
  const int64_t before = b.level();
  b.spent(0);
  EXPECT_EQ(b.level(), std::min<int64_t>(before + 1'000'000, 1'000'000)) << "a second's credit a picture at 1 fps";
}

// The real encoder on noise at a low rate: what comes out stays near the rate.
TEST(RateBucket, EncoderOnNoiseStaysNearTheRate) {
  h264_test::LogDir logs;
  const uint32_t w = 320, h = 192, fps = 30, rate = 500'000;
  auto e = h264::H264Encoder::open(w, h, fps, rate);
  ASSERT_TRUE(e) << e.error().text();
  std::mt19937 rng(5);
  uint64_t total = 0;
  const int pictures = 150;
  for (int i = 0; i < pictures; ++i) {
    auto p = h264_test::moving_nv12(w, h, uint32_t(i));
    for (auto& v : p) v = uint8_t(v + rng() % 16);
    auto r = e->encode_nv12(p);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& pk : *r) total += pk.data.size();
  }
  // Five seconds at the rate plus one second of depth; without the cap noise at the
  // base quantiser costs several times that.
  EXPECT_LE(total, uint64_t(rate) / 8 * (pictures / fps + 1) * 12 / 10) << total;
}

}  // namespace
