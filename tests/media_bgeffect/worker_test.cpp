#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/clock.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask_thread.hpp"
#include "media/bgeffect/tuning.hpp"
#include "media/bgeffect/worker.hpp"
#include "oseg_writer.hpp"

namespace {

using namespace std::chrono;
using namespace bgeffect;

template <class F>
bool eventually(F f, milliseconds limit = seconds(10)) {
  auto until = steady_clock::now() + limit;
  while (!f()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(MaskPacing, IntervalFromCameraNetworkAndBusy) {
  struct Case {
    uint32_t period_tenths;
    float net_ms;
    bool busy;
    float want;
  } cases[] = {
      {333, 20.0f, false, 33.3f},   // the camera's pace
      {333, 50.0f, false, 55.0f},   // 1.1 x the network
      {333, 400.0f, false, 333.0f}, // never slower than 3 a second
      {333, 10.0f, true, 66.666664f},
      {333, 40.0f, true, 88.0f},    // 2.2 x while busy
      {0, 0.0f, false, 33.3f},      // camera period unknown
      {50, 1.0f, false, 16.666666f},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(mask_interval_ms(c.period_tenths, c.net_ms, c.busy), c.want, 1e-3) << c.period_tenths << " " << c.net_ms;
}

// An NV12 picture whose left half is red and right half grey.
std::shared_ptr<std::vector<uint8_t>> red_left(uint32_t w, uint32_t h) {
  auto p = std::make_shared<std::vector<uint8_t>>(compose::nv12_size(w, h), 128);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) (*p)[y * w + x] = x < w / 2 ? 82 : 128;
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 4; ++k) (*p)[w * h + r * w + 2 * k] = 90, (*p)[w * h + r * w + 2 * k + 1] = 240;
  return p;
}

class MaskThread : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<MaskShared> shared = std::make_shared<MaskShared>();
  std::thread thread;

  void SetUp() override {
    thread = std::thread([s = shared, this] { mask_main(s, clock); });
  }
  void TearDown() override {
    shared->request_stop();
    if (thread.joinable()) thread.join();
  }
  void hand_model() {
    auto m = net::Model::parse(osegtest::red_is_person(4, 8).bytes());
    ASSERT_TRUE(m) << m.error();
    ModelSet set;
    set.models.push_back(std::move(*m));
    shared->hand_models(std::move(set), 7);
  }
  bool picture_pending() {
    std::lock_guard lk(shared->picture_mu);
    return shared->picture.has_value();
  }
};

TEST_F(MaskThread, RunsTheNetworkAtItsPaceAndDropsBadPictures) {
  // No model yet: the picture waits.
  shared->hand_picture({32, 16, red_left(32, 16), clock.now()});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(picture_pending());
  hand_model();
  ASSERT_TRUE(eventually([&] { return shared->mask_count.load() == 1; }));
  auto e = shared->take_mask();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, 1u);
  EXPECT_EQ(e->generation, 7u);
  EXPECT_EQ(e->model_width, 8u);
  ASSERT_EQ(e->values.size(), 32u);
  for (uint32_t y = 0; y < 4; ++y) {
    EXPECT_GT(e->values[y * 8 + 1], 0.9f);
    EXPECT_LT(e->values[y * 8 + 6], 0.1f);
  }
  // The next run waits for the interval on the thread's clock.
  shared->camera_period_tenths.store(333);
  shared->hand_picture({32, 16, red_left(32, 16), clock.now()});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(picture_pending());
  clock.advance(milliseconds(34));
  shared->wake();
  ASSERT_TRUE(eventually([&] { return shared->mask_count.load() == 2; }));
  EXPECT_EQ(shared->take_mask()->sequence, 2u);
  // A picture of width 1 or one cut short is dropped without a run.
  clock.advance(seconds(1));
  shared->hand_picture({1, 16, red_left(32, 16), clock.now()});
  ASSERT_TRUE(eventually([&] { return !picture_pending(); }));
  shared->hand_picture({32, 16, std::make_shared<std::vector<uint8_t>>(100), clock.now()});
  ASSERT_TRUE(eventually([&] { return !picture_pending(); }));
  EXPECT_EQ(shared->mask_count.load(), 2u);
  EXPECT_FALSE(shared->take_mask());
}

TEST_F(MaskThread, StopEndsAWaitAtOnce) {
  hand_model();
  auto t0 = steady_clock::now();
  shared->request_stop();
  thread.join();
  // Woken, not timed out after its 100 ms wait (generous bound for a loaded machine).
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
}

TEST(BuiltInWorker, NeverSendsTheRawPicture) {
  set_worker_starter(nullptr);
  auto w = start_worker();
  uint32_t wd = 64, ht = 48;
  std::mt19937 rng(1);
  meetcam::CameraPicture pic;
  pic.width = wd, pic.height = ht, pic.at = steady_clock::now();
  pic.data.resize(compose::nv12_size(wd, ht));
  for (auto& b : pic.data) b = uint8_t(rng());
  auto raw = pic.data;
  auto slot = std::make_shared<meetcam::PictureSlot>();
  slot->put(std::move(pic));
  {
    std::lock_guard lk(w->source_mu);
    w->source = slot;
  }
  w->source_wake.notify_all();
  std::optional<WorkerOutput> out;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(w->output_mu);
    out = std::exchange(w->output, std::nullopt);
    return out.has_value();
  }));
  std::vector<uint8_t> want;
  compose::Blur blur;
  blur.background(raw, std::vector<uint8_t>(wd * ht, 0), wd, ht, Tuning{}.weichzeichnen_stark, want);
  EXPECT_EQ(out->nv12, want);
  EXPECT_NE(out->nv12, raw);
  // Taken, yet still there for a late answer.
  auto kept = w->newest_output();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nv12, want);
}

}  // namespace
