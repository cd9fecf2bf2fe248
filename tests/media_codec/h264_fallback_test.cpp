/*
 * Tests what happens when H.264 encoding fails on the host, and the path that encodes textures
 * directly on the graphics card. A failure first lowers the width cap step by step, and below the
 * last step switches to JPEG for a while. Each direct step takes a texture from the frame source,
 * encodes it, passes the packets through a gate that waits for a key picture, and hands them to
 * the output queue; a failure there feeds the same ladder. A manual clock and a scripted encoder
 * stand in for time and hardware, so counts and times are exact.
 */
#include <gtest/gtest.h>

#include "media/codec/h264_fallback.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using hostside::DirectPath;
using hostside::H264Fallback;

TEST(H264FallbackLadder, CapsTheWidthThenFallsBackToJpegForFiveSeconds) {
  h264_test::LogDir logs;
  auto clock = std::make_shared<base::ManualClock>();
  H264Fallback fb(clock);
  struct Case {
    uint32_t width;
    uint16_t cap;
  } cases[] = {{7680, 3840}, {3841, 3840}, {3840, 2560}, {3440, 2560}, {2561, 2560}, {2560, 1920}, {1921, 1920}};
  for (const auto& c : cases) {
    EXPECT_TRUE(hostside::h264_fallback(fb, c.width)) << c.width;
    EXPECT_EQ(fb.width_cap, c.cap) << c.width;
  }
  EXPECT_NE(logs.capture_log().find("H.264 bei 3440 px fehlgeschlagen - versuche 2560 px\n"), std::string::npos);
  EXPECT_FALSE(fb.jpeg_now());

  clock->advance(12'345ms);
  EXPECT_FALSE(hostside::h264_fallback(fb, 1920));
  // Times are milliseconds since fb.start: 12345 elapsed plus the 5000 wait gives 17345. JPEG
  // still holds at 17344 and ends at exactly 17345.
  EXPECT_EQ(fb.retry_at, 17'345u);
  EXPECT_EQ(fb.width_cap, 1920);  // unchanged by the JPEG step
  EXPECT_NE(logs.capture_log().find("H.264 fehlgeschlagen - kurz JPEG, neuer Versuch in 5 s\n"), std::string::npos);
  EXPECT_TRUE(fb.jpeg_now());
  clock->advance(4999ms);
  EXPECT_TRUE(fb.jpeg_now());
  clock->advance(1ms);
  EXPECT_FALSE(fb.jpeg_now());

  fb.start = clock->now() + 10s;  // a start in the future counts as 0
  EXPECT_FALSE(hostside::h264_fallback(fb, 800));
  EXPECT_EQ(fb.retry_at, 5000u);
}

TEST(H264FallbackLadder, DirectBitrateScalesWithPixels) {
  // 3840x2160 has 2.25 times the pixels of 2560x1440, and 8 Mbit/s * 2.25 = 18. The smaller
  // 1280x720 isn't scaled down, and the last two cases stop at the ceiling of 20 Mbit/s.
  EXPECT_EQ(hostside::direct_bitrate(3840, 2160, 8'000'000), 18'000'000u);
  EXPECT_EQ(hostside::direct_bitrate(1280, 720, 8'000'000), 8'000'000u);
  EXPECT_EQ(hostside::direct_bitrate(7680, 4320, 8'000'000), 20'000'000u);
  EXPECT_EQ(hostside::direct_bitrate(2560, 1440, 4'000'000'000u), 20'000'000u);
}

// Scripted graphics-card encoder: a key picture first and whenever one is forced
// (unless told to withhold them), a failure on request.
struct FakeGpu {
  // Counts the key pictures asked for, whether or not one was delivered.
  int forced = 0;
  int encoded = 0;
  bool keys_on_force = true;
  bool fail = false;
  int packets_per_picture = 1;
  // Set only by reconfigure(), so it shows changes made after opening, not the settings an encoder
  // was opened with.
  h264::EncoderSettings last;
};

// The script is shared with the test, so its counters outlive any one encoder and the test can
// change the behaviour of one that is already open.
class FakeGpuBackend final : public h264::EncoderBackend {
 public:
  explicit FakeGpuBackend(std::shared_ptr<FakeGpu> s) : s_(std::move(s)) {}
  // Fails on purpose: a direct path that took the route through main memory would be noticed at
  // once.
  Result<std::vector<h264::H264Packet>> encode(std::span<const uint8_t>, int64_t, bool) override {
    return base::fail("not used");
  }
  Status reconfigure(const h264::EncoderSettings& settings) override {
    s_->last = settings;
    return base::ok();
  }
  // A pts of 0 marks the first picture of an encoder and yields a key picture unasked. Only the
  // first packet of a picture can be a key, and a scripted failure returns before any counter
  // moves.
  Result<std::vector<h264::H264Packet>> encode_texture(const h264::GpuTexture*, int64_t pts, bool keyframe) override {
    if (s_->fail) return base::fail("device lost");
    s_->forced += keyframe;
    ++s_->encoded;
    std::vector<h264::H264Packet> out;
    for (int i = 0; i < s_->packets_per_picture; ++i)
      out.push_back({std::vector<uint8_t>(100, uint8_t(pts)), i == 0 && (pts == 0 || (keyframe && s_->keys_on_force))});
    return out;
  }

 private:
  std::shared_ptr<FakeGpu> s_;
};

// Hands out an empty frame, which is enough because the scripted encoder never looks at the
// texture; nullopt means there is none.
struct Frames : hostside::GpuFrameSource {
  bool has = true;
  std::optional<hostside::GpuFrame> gpu_frame(uint32_t, uint32_t) override {
    if (!has) return std::nullopt;
    return hostside::GpuFrame{};
  }
};

// From here on the name Status means this struct, while reconfigure() above returns a different
// type of that name. Moving this declaration above that class would break the override.
struct Status : hostside::VideoStatus {
  std::string text;
  float fps = -1, kbps = -1;
  void set_text(std::string t) override { text = std::move(t); }
  void set_rates(float f, float k) override {
    fps = f;
    kbps = k;
  }
};

class DirectPathTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so clock must stay above fallback and path,
  // which receive it here.
  DirectPathTest() : fallback(clock), path(clock) {}

  void use_fake_gpu() {
    // The lambda keeps its own shared pointer, so each encoder that the path opens, also after a
    // size change, reports to the same FakeGpu.
    path.encoders.hardware = {{"FakeGPU", [g = gpu](const h264::EncoderSettings&) {
                                 return Result<std::unique_ptr<h264::EncoderBackend>>(
                                     std::make_unique<FakeGpuBackend>(g));
                               }}};
  }
  // One call stands for one picture. True means that the direct path dealt with it, false that the
  // caller has to take the older way.
  bool step(uint32_t w = 1280, uint32_t h = 720, bool keyframe = false, bool sharp = false) {
    return hostside::direct_path_step(frames, path, w, h, 8'000'000, keyframe, sharp, fallback, out, status, rg);
  }
  size_t sent_keys() const {
    return size_t(std::count_if(sent.begin(), sent.end(), [](const proto::Video& v) { return v.key; }));
  }

  h264_test::LogDir logs;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  H264Fallback fallback;
  DirectPath path;
  Frames frames;
  Status status;
  // 1 says that the viewer has a key picture to build on, 0 that it needs one. The path itself
  // sets it back to 1 once it has sent a key.
  std::atomic<uint8_t> rg{0};
  std::vector<proto::Video> sent;
  bool queue_open = true;
  // A closed queue returns false and keeps nothing. std::get throws for any message other than a
  // video picture, so a stray one fails the test.
  hostside::VideoOut out = [this](proto::Msg m) {
    if (!queue_open) return false;
    sent.push_back(std::get<proto::Video>(std::move(m)));
    return true;
  };
};

TEST_F(DirectPathTest, WithoutGpuTheOlderWayIsTakenAndTheLadderRuns) {
  frames.has = false;
  // A missing texture is no failure: nothing is logged and the ladder doesn't move.
  EXPECT_FALSE(step());
  EXPECT_TRUE(logs.capture_log().empty());

  frames.has = true;  // a texture, but no encoder that takes it
  EXPECT_FALSE(step(3440, 1440));
  EXPECT_NE(logs.capture_log().find("Direktpfad geht nicht (no H.264 encoder with GPU binding) - alter Weg\n"),
            std::string::npos)
      << logs.capture_log();
  // At 3440 a narrower step remains, so only the cap drops and the direct path may be tried again.
  EXPECT_EQ(fallback.width_cap, 2560);
  EXPECT_FALSE(path.direct_off);
  EXPECT_FALSE(path.encoder);

  EXPECT_FALSE(step(1920, 1080));
  EXPECT_TRUE(path.direct_off);
  EXPECT_FALSE(fallback.jpeg_now());  // at 1920 the direct path just goes off
  // A failed attempt would log a line, so an unchanged log shows that no attempt was made.
  std::string before = logs.capture_log();
  EXPECT_FALSE(step(1920, 1080));
  EXPECT_EQ(logs.capture_log(), before);  // off for good: not even tried
}

TEST_F(DirectPathTest, GateWithholdsPicturesUntilTheViewerHasAKeyPicture) {
  use_fake_gpu();
  rg = 1;
  EXPECT_TRUE(step());
  EXPECT_EQ(status.text, "Video: H.264 direkt von der GPU 1280x720");
  EXPECT_NE(logs.capture_log().find("Direct path on: FakeGPU 1280x720 - the frame no longer leaves the GPU\n"),
            std::string::npos);
  EXPECT_EQ(path.encoder->encoder.settings().bitrate, 8'000'000u);
  EXPECT_EQ(path.encoder->encoder.fps(), 60u);
  EXPECT_EQ(gpu->forced, 0);  // the new encoder's own first key picture is enough
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].key);
  EXPECT_EQ(sent[0].width, 1280u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(step());
  EXPECT_EQ(sent.size(), 5u);

  // The viewer lost its decoder; the encoder is slow to deliver a key picture.
  rg = 0;
  // Requests are still counted but bring no key picture, which leaves the gate shut.
  gpu->keys_on_force = false;
  EXPECT_TRUE(step());
  EXPECT_EQ(gpu->forced, 1);  // forced at once
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(step());
  EXPECT_EQ(gpu->forced, 1);
  EXPECT_TRUE(step());
  EXPECT_EQ(gpu->forced, 2);  // and again after 30 more pictures
  EXPECT_EQ(sent.size(), 5u);
  // 1 + 30 + 1 steps since the viewer lost its decoder, none of which reached the queue.
  EXPECT_EQ(path.gate.withheld, 32u);

  gpu->keys_on_force = true;
  // The last request came on the step before this loop, so 30 pictures pass before the next one;
  // the 31st asks again, gets its key and opens the gate.
  for (int i = 0; i < 31; ++i) step();
  EXPECT_EQ(gpu->forced, 3);
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_TRUE(sent.back().key);
  EXPECT_EQ(rg, 1);
  EXPECT_TRUE(path.gate.synced);
  EXPECT_TRUE(step());
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_FALSE(sent.back().key);
}

TEST_F(DirectPathTest, SizeChangeOpensANewEncoderWithoutAnExtraKeyPicture) {
  use_fake_gpu();
  rg = 1;
  step();
  step();
  EXPECT_TRUE(step(1920, 1080));
  EXPECT_EQ(path.encoder->width, 1920u);
  // The new encoder starts again at pts 0 and so opens with a key by itself. Forcing one as well
  // would cost a second large picture.
  EXPECT_EQ(gpu->forced, 0);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent.back().key);
  EXPECT_EQ(sent.back().width, 1920u);
}

TEST_F(DirectPathTest, EncodingFailureCapsTheWidthAndEmptiesTheSlot) {
  use_fake_gpu();
  rg = 1;
  EXPECT_TRUE(step(2560, 1440));
  gpu->fail = true;
  EXPECT_FALSE(step(2560, 1440));
  EXPECT_NE(logs.capture_log().find("Direktpfad abgebrochen (device lost) - alter Weg\n"), std::string::npos);
  // 2560 fails, so the cap becomes 1920. The broken encoder is dropped, but the path stays on and
  // opens another at the next step.
  EXPECT_EQ(fallback.width_cap, 1920);
  EXPECT_FALSE(path.direct_off);
  EXPECT_FALSE(path.encoder);
  gpu->fail = false;
  EXPECT_TRUE(step(1920, 1080));  // the capped width works again
  EXPECT_TRUE(path.encoder);
}

TEST_F(DirectPathTest, QualityRatesAndClosedQueue) {
  use_fake_gpu();
  rg = 1;
  step();
  step(1280, 720, false, true);
  EXPECT_TRUE(path.stats.sharp);
  EXPECT_EQ(gpu->last.max_qp, 20u);
  EXPECT_EQ(gpu->forced, 1);  // boosting asks for a sharp key picture
  step(1280, 720, true, false);
  EXPECT_FALSE(path.stats.sharp);
  EXPECT_EQ(gpu->last.max_qp, 51u);
  // Lifting the quality cap and the explicit request fall on the same picture and count as one
  // forced key.
  EXPECT_EQ(gpu->forced, 2);

  clock->advance(2s);
  step();
  EXPECT_FLOAT_EQ(status.fps, 2.0f);  // 4 pictures in 2 s
  // Four pictures of 100 bytes are 3200 bits, over 2 s 1.6 kbit/s. The picture that closes the
  // period is included, and the count then starts again at 0.
  EXPECT_FLOAT_EQ(status.kbps, 4 * 100 * 8 / 1000.0f / 2);
  EXPECT_EQ(path.stats.pictures, 0u);

  gpu->packets_per_picture = 3;
  queue_open = false;
  // A closed queue is the end of the session, not an encoder failure, so the step still returns
  // true.
  EXPECT_TRUE(step());
  EXPECT_EQ(path.stats.pictures, 1u);  // the rest was dropped with the session
}

}  // namespace
