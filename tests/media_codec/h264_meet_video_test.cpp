#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/codec/meet_video.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using h264_test::grey_rgba;

using meetvideo::VideoEncoder;
using meetvideo::VideoQuality;
using meetvideo::VideoReceiver;

class MeetVideo : public ::testing::Test {
 protected:
  h264_test::LogDir logs;
};

TEST_F(MeetVideo, EncoderIsPeakConstrainedWithLongKeyframeSpacing) {
  struct Case {
    uint32_t fps, bitrate, max, gop;
  } cases[] = {
      {30, 3'000'000, 4'500'000, 300},
      {15, 4'000'000'000u, 4'294'967'295u, 150},
      {0, 500'000, 750'000, 10},
  };
  for (const auto& c : cases) {
    auto e = VideoEncoder::create(320, 180, c.fps, c.bitrate);
    ASSERT_TRUE(e) << e.error().text();
    const auto& s = e->encoder.settings();
    EXPECT_EQ(s.rate_control, h264::RateControl::PeakConstrainedVbr);
    EXPECT_EQ(s.max_bitrate, c.max);
    EXPECT_EQ(s.gop, c.gop);
    EXPECT_EQ(s.bitrate, c.bitrate);
    auto pk = e->encode_nv12(h264_test::moving_nv12(320, 180, 0));
    ASSERT_TRUE(pk) << pk.error().text();
    ASSERT_EQ(pk->size(), 1u);
    EXPECT_TRUE(pk->front().key);
  }
  auto small = VideoEncoder::create(16, 16, 30, 100'000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "H.264-Kodierer: resolution too small for H.264");
}

// A meeting's pictures leave on a path about as fast as their rate: on noisy pictures (a
// camera's) no picture after the first, the keyframe ten seconds on included, takes much
// more than the quarter second of the rate the encoder may run ahead (a third of a second
// allows for a keyframe a little larger than the last one said); with a second of room
// the pictures grew to several times their share in bursts, the keyframe to 0.4 s.
TEST_F(MeetVideo, NoPictureRunsFarAheadOfTheRate) {
  const uint32_t w = 320, h = 192, fps = 10, rate = 500'000;
  auto e = VideoEncoder::create(w, h, fps, rate);
  ASSERT_TRUE(e) << e.error().text();
  std::mt19937 rng(7);
  size_t largest = 0, keyframes = 0;
  uint64_t total = 0;
  const int pictures = 150;
  for (int i = 0; i < pictures; ++i) {
    auto p = h264_test::moving_nv12(w, h, uint32_t(i));
    for (size_t k = 0; k < size_t(w) * h; ++k) p[k] = uint8_t(p[k] + rng() % 24);
    auto r = e->encode_nv12(p);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& pk : *r) {
      total += pk.data.size();
      if (i > 0) largest = std::max(largest, pk.data.size());
      keyframes += pk.key;
    }
  }
  EXPECT_EQ(keyframes, 2u);
  EXPECT_LE(largest, size_t(rate) / 8 / 3) << "of " << total << " bytes";
  EXPECT_LE(total, uint64_t(rate) / 8 * (pictures / fps) + uint64_t(rate) / 8 * VideoEncoder::kBufferMs / 1000 +
                       largest);
}

// A sender's camera and screen encoders made together keep their regular keyframes
// apart (half an interval), instead of sending both at the same moment every 10 s.
TEST_F(MeetVideo, TwoEncodersMadeTogetherSendTheirKeyframesApart) {
  const uint32_t w = 64, h = 64, fps = 10;
  auto a = VideoEncoder::create(w, h, fps, 300'000);
  auto b = VideoEncoder::create(w, h, fps, 300'000);
  ASSERT_TRUE(a && b);
  std::vector<int> keys_a, keys_b;
  for (int i = 0; i < 320; ++i) {
    const auto p = h264_test::moving_nv12(w, h, uint32_t(i));
    for (auto [e, keys] : {std::pair{&*a, &keys_a}, std::pair{&*b, &keys_b}}) {
      auto r = e->encode_nv12(p);
      ASSERT_TRUE(r) << r.error().text();
      for (const auto& pk : *r)
        if (pk.key) keys->push_back(i);
    }
  }
  ASSERT_GE(keys_a.size(), 3u);
  ASSERT_GE(keys_b.size(), 3u);
  std::vector<int> both;
  for (int k : keys_a)
    if (k > 0 && std::find(keys_b.begin(), keys_b.end(), k) != keys_b.end()) both.push_back(k);
  EXPECT_TRUE(both.empty()) << both.size() << " keyframes at the same picture, the first at " << both.front();
  // Neither waits longer than the interval for a keyframe.
  for (const auto* keys : {&keys_a, &keys_b})
    for (size_t i = 1; i < keys->size(); ++i) EXPECT_LE((*keys)[i] - (*keys)[i - 1], int(10 * fps));
}

TEST_F(MeetVideo, OddSizedPicturesAreEncodedWithoutShear) {
  auto e = VideoEncoder::create(641, 361, 30, 2'000'000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->encoder.width(), 640u);
  EXPECT_EQ(e->encoder.height(), 360u);
  // Dark left half, bright right half, rows of 641 bytes.
  std::vector<uint8_t> pic(641 * 361 * 3 / 2, 128);
  ASSERT_EQ(pic.size(), 347'101u);
  for (uint32_t r = 0; r < 361; ++r)
    for (uint32_t c = 0; c < 641; ++c) pic[r * 641 + c] = c < 320 ? 40 : 200;

  std::vector<uint8_t> short_pic(pic.begin(), pic.end() - 1);
  auto r = e->encode_nv12(short_pic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "NV12 zu klein: 347100 statt 347101");
  EXPECT_EQ(e->frames, 0u);

  auto pk = e->encode_nv12(pic);
  ASSERT_TRUE(pk) << pk.error().text();
  EXPECT_EQ(e->frames, 1u);
  VideoReceiver rx(grey_rgba);
  rx.decode(1, pk->front().data);
  ASSERT_TRUE(rx.last_error.empty()) << rx.last_error;
  const auto& p = rx.pictures.at(1);
  ASSERT_EQ(p.width, 640u);
  ASSERT_EQ(p.height, 360u);
  for (uint32_t row : {0u, 180u, 359u}) {
    EXPECT_NEAR(p.rgba[(row * 640 + 300) * 4], 40, 4) << row;
    EXPECT_NEAR(p.rgba[(row * 640 + 340) * 4], 200, 4) << row;
  }
}

TEST_F(MeetVideo, ReceiverKeepsOneDecoderAndPicturePerTrack) {
  auto e = VideoEncoder::create(1920, 1080, 30, 4'000'000);
  ASSERT_TRUE(e);
  auto pk = e->encode_nv12(h264_test::uniform_nv12(1920, 1080, 128, 128, 128));
  ASSERT_TRUE(pk);
  VideoReceiver rx(grey_rgba);
  rx.decode(7, pk->front().data);
  ASSERT_TRUE(rx.last_error.empty()) << rx.last_error;
  ASSERT_EQ(rx.decoders.count(7), 1u);
  EXPECT_EQ(rx.decoders.at(7).height, 1088u);  // padded frame, visible size from the stream
  EXPECT_EQ(rx.pictures.at(7).width, 1920u);
  EXPECT_EQ(rx.pictures.at(7).height, 1080u);
  EXPECT_EQ(rx.counts.at(7), 1u);
  EXPECT_NEAR(rx.brightness(7), 128.0 / 255.0, 0.01);
  EXPECT_EQ(rx.brightness(8), 0.0f);

  // A broken unit leaves the previous picture and count in place.
  std::vector<uint8_t> noise(500);
  std::mt19937 rng(1);
  for (auto& b : noise) b = uint8_t(rng() % 250 + 1);
  rx.decode(7, noise);
  EXPECT_EQ(rx.last_error.rfind("dekodieren: ", 0), 0u) << rx.last_error;
  EXPECT_EQ(rx.counts.at(7), 1u);
  EXPECT_EQ(rx.pictures.at(7).width, 1920u);

  rx.decode(9, pk->front().data);
  EXPECT_EQ(rx.total, 2u);
  rx.remove(7);
  rx.remove(12345);
  EXPECT_EQ(rx.decoders.count(7), 0u);
  EXPECT_EQ(rx.pictures.count(7), 0u);
  EXPECT_EQ(rx.counts.count(7), 0u);
  EXPECT_EQ(rx.counts.at(9), 1u);
  EXPECT_EQ(rx.total, 2u);
}

TEST_F(MeetVideo, Brightness) {
  VideoReceiver rx(grey_rgba);
  rx.pictures[1] = {2, 1, {128, 128, 128, 255, 128, 128, 128, 0}};
  rx.pictures[2] = {1, 1, {}};
  rx.pictures[3] = {1, 1, {255, 255, 255, 255}};
  EXPECT_NEAR(rx.brightness(1), 0.502, 0.001);
  EXPECT_EQ(rx.brightness(2), 0.0f);
  EXPECT_EQ(rx.brightness(3), 1.0f);
}

TEST_F(MeetVideo, QualitySetting) {
  EXPECT_EQ(meetvideo::quality_path(), logs.dir() / "meet-video-quality");
  EXPECT_EQ(meetvideo::load_quality(), VideoQuality::Auto);  // no file
  struct Case {
    const char* text;
    VideoQuality q;
  } cases[] = {{" high \n", VideoQuality::High}, {"HIGH", VideoQuality::Auto}, {"auto", VideoQuality::Auto},
               {"low", VideoQuality::Low},       {"medium\r\n", VideoQuality::Medium}, {"", VideoQuality::Auto}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(meetvideo::quality_path(), c.text));
    EXPECT_EQ(meetvideo::load_quality(), c.q) << c.text;
  }
}

}  // namespace
