// The synthetic test camera end to end: camera thread, frame signal, camera
// pipeline with the real meeting encoder, and the H.264 decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/thread.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "media/codec/meetcam_list.hpp"
#include "media/codec/meetcam_signal.hpp"
#include "platform/test_camera.hpp"

namespace {

using namespace std::chrono;

// Mean luma difference outside the band of the moving square.
double luma_diff_to_pattern(const uint8_t* y, size_t stride, uint32_t w, uint32_t h) {
  // The pattern for picture number 0 serves as reference for later pictures too; only the square
  // moves, and its rows are left out below.
  std::vector<uint8_t> pattern;
  camdev::test_pattern_nv12(w, h, 0, pattern);
  double sum = 0;
  uint64_t n = 0;
  for (uint32_t r = 0; r < h; ++r) {
    // For h = 360 this skips rows 86 to 125. The margin is added to r because subtracting 4 from h
    // / 4 would wrap around for very small heights.
    if (r + 4 >= h / 4 && r < h / 4 + 36) continue;
    // stride may be larger than w, whereas the pattern has no padding. n counts only compared
    // samples, so the skipped band does not dilute the mean.
    for (uint32_t x = 0; x < w; ++x, ++n) sum += std::abs(int(y[r * stride + x]) - int(pattern[size_t(r) * w + x]));
  }
  return sum / double(n);
}

// Gives each test a fresh configuration directory and switches the synthetic camera on. Both
// settings are environment variables and so apply to the whole process.
class Synthetic : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/od-camsyn-XXXXXX";
    dir_ = mkdtemp(t);
    setenv("VN_CONFIG", dir_.c_str(), 1);
    setenv("VN_TESTCAM", "1", 1);
  }
  void TearDown() override {
    unsetenv("VN_TESTCAM");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(Synthetic, ListedOnlyWithTheSwitch) {
  auto count = [] {
    int n = 0;
    for (auto& e : meetcam::list_cameras()) n += e.name == "Ondara Testkamera";
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Only "1" counts as on. The list follows the change within the same process, so the variable is
  // looked up again on each listing.
  setenv("VN_TESTCAM", "yes", 1);
  EXPECT_EQ(count(), 0);
}

TEST_F(Synthetic, CameraThroughPipelineEncoderAndDecoder) {
  // An odd size is asked for on purpose: NV12 shares one chroma pair between 2x2 pixels, so
  // 641x361 must come back as 640x360. The name matches by part and without case.
  auto h = meetcam::open_camera("testkamera", 641, 361, 30);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->name, "Ondara Testkamera");
  EXPECT_EQ(h->width, 640u);
  EXPECT_EQ(h->height, 360u);

  // A consumer waiting on the frame signal wakes, and every stored picture has the handle's size.
  for (int i = 0; i < 3; ++i) {
    uint64_t n = meetcam::frame_count();
    auto t0 = steady_clock::now();
    std::optional<meetcam::CameraPicture> p;
    while (!(p = h->latest->take()) && steady_clock::now() - t0 < seconds(2)) meetcam::wait_frame(n, milliseconds(200));
    // take() empties the slot, so each round needs a picture stored since the last one.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 640u);
    EXPECT_EQ(p->height, 360u);
    EXPECT_EQ(p->data.size(), 640u * 360 * 3 / 2);
  }
  uint64_t f0 = h->frames->load();

  auto state = std::make_shared<campipe::PipeState>();
  state->fps = 15;
  auto [ptx, prx] = base::channel<h264::H264Packet>();
  campipe::PipeInputs in;
  in.state = state;
  // The pipeline now takes pictures from the slot the test read above. A take() from here on would
  // steal frames from it.
  in.camera = h->latest;
  in.delivered = h->frames;
  in.packets = std::move(ptx);
  in.make_encoder = campipe::meeting_encoder_factory();
  in.effects = std::make_shared<bgeffect::EffectHolder>();
  auto [rtx, rrx] = base::channel<std::string>();
  state->push(campipe::Configure{rtx, 640, 360, 15, 800'000});
  // Leaves the sender inside the Configure command as the only one, so the answer can come only
  // from the pipeline.
  rtx = {};
  // The inputs are moved into the thread, packet sender included; the lambda is mutable because it
  // moves them on once more.
  auto pipe = base::spawn_named("cam-pipe", [in = std::move(in)]() mutable { campipe::pipe_thread(std::move(in)); });
  auto answer = rrx.recv_timeout(seconds(10));
  ASSERT_TRUE(answer);
  // Which encoder is picked depends on the machine. A second one made with the same parameters
  // supplies the expected name instead of a fixed text.
  auto probe = meetvideo::VideoEncoder::create(640, 360, 15, 800'000);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*answer, probe->encoder.name());
  EXPECT_EQ(state->encoder_name.get(), *answer);

  auto dec = h264::H264Decoder::open(640, 360, true);
  ASSERT_TRUE(dec);
  int decoded = 0;
  double worst = 0;
  auto until = steady_clock::now() + seconds(10);
  // Runs for at least 2 seconds and at most 10. Twenty pictures at 15 per second take only about
  // 1.3 s, and the extra time gives the rate statistics checked below something to measure.
  while ((decoded < 20 || steady_clock::now() < until - seconds(8)) && steady_clock::now() < until) {
    auto pkt = prx.recv_timeout(milliseconds(200));
    if (!pkt) continue;
    auto r = h264::process_input(*dec, pkt->data);
    ASSERT_TRUE(r) << r.error().text();
    // The decoder may accept a packet without having a picture ready; that is no error.
    if (!*r) continue;
    ++decoded;
    ASSERT_GE(dec->visible_width(), 640u);
    ASSERT_GE(dec->visible_height(), 360u);
    // Keeps the worst picture rather than a mean, so a single broken one cannot hide among good
    // ones.
    worst = std::max(worst, luma_diff_to_pattern(dec->picture.data(), dec->stride, 640, 360));
  }
  EXPECT_GE(decoded, 20);
  // Four of 255 luma levels leave room for lossy coding, but not for a shifted or torn picture.
  EXPECT_LT(worst, 4.0);
  EXPECT_GT(state->frames_sent.load(), 20u);
  EXPECT_GT(state->bytes_sent.load(), 0u);
  EXPECT_GT(state->previews.load(), 20u);
  auto prev = state->preview.get();
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->rgba.size(), 640u * 360 * 4);
  auto stats = campipe::pipe_stats();
  EXPECT_GT(stats.camera_fps, 10.0f);
  EXPECT_GT(stats.sent_fps, 5.0f);
  EXPECT_LT(stats.sent_fps, 17.0f);  // paced to 15 of the camera's 30
  EXPECT_GT(h->frames->load(), f0);

  // Must come before join(), which would otherwise wait for a thread with no reason to end.
  state->stop = true;
  pipe.join();
  // Own references to the error and the counter, because the next assignment to h destroys the
  // handle they are read from.
  auto error = h->error;
  auto frames = h->frames;
  h = base::fail("released");
  // Read after the release. At 30 pictures per second, 80 ms would bring at least two more, so an
  // unchanged count means that the camera has stopped. A normal release must not be recorded as an
  // error either.
  uint64_t n = frames->load();
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(frames->load(), n);
  EXPECT_FALSE(error->get());
}

}  // namespace
