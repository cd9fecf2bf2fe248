/*
 * Tests the background effect at three levels: pure pacing arithmetic, the mask thread alone, and
 * the whole worker from a picture handed in to the output taken out. The threads under test run
 * for real, but the time they measure comes from a manual clock that the tests advance, so a mask
 * run or a frame's cost has an exact length. Waiting for a thread to get somewhere uses real time
 * with generous limits. In the worker tests the model, the card, the choices and the log come in
 * through WorkerEnv callbacks, and the catalog state and published figures are shared by the
 * process, so the fixture sets and clears them.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/clock.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask_thread.hpp"
#include "media/bgeffect/pacing.hpp"
#include "media/bgeffect/tuning.hpp"
#include "media/bgeffect/worker.hpp"
#include "tests/media_bgeffect/test_pictures.hpp"
#include "oseg_writer.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono;
using namespace bgeffect;

// Polls on the real clock, as the manual ones stand still unless advanced. The condition is tested
// before the deadline, so it runs at least once; one that blocks itself can overrun the limit.
template <class F>
bool eventually(F f, milliseconds limit = seconds(10)) {
  auto until = steady_clock::now() + limit;
  while (!f()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The tolerance of 1e-3 tells close rules apart: busy with a 10 ms network wants 66.667, and twice
// the camera's 33.3 (66.6) would fail. A 400 ms network would give 440 by the 1.1 rule and is cut
// to 333. A camera period of 5 ms (50 tenths) is raised to 16.667.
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
  // Starts with 128 in every byte, which is already grey, so only the left half needs writing.
  auto p = std::make_shared<std::vector<uint8_t>>(compose::nv12_size(w, h), 128);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) (*p)[y * w + x] = x < w / 2 ? 82 : 128;
  // Chroma follows the w * h luma bytes as interleaved pairs, one pair for two pixels across and
  // two rows down. So w / 4 pairs cover the left w / 2 pixels: 8 pairs, 16 bytes, for a width of
  // 32.
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 4; ++k) (*p)[w * h + r * w + 2 * k] = 90, (*p)[w * h + r * w + 2 * k + 1] = 240;
  return p;
}

// Runs mask_main on a thread of its own. The thread holds a copy of the shared pointer but only a
// reference to the fixture's clock, so it must be joined before the fixture goes.
class MaskThread : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<MaskShared> shared = std::make_shared<MaskShared>();
  std::thread thread;

  void SetUp() override {
    thread = std::thread([s = shared, this] { mask_main(s, clock); });
  }
  // The joinable check is for a test that has already joined the thread itself; joining twice
  // would throw.
  void TearDown() override {
    shared->request_stop();
    if (thread.joinable()) thread.join();
  }
  // The 7 handed in with the models comes back as the generation of each mask made with them. The
  // ASSERT leaves only this helper, so after a parse error the calling test goes on and fails at
  // its own waits.
  void hand_model() {
    auto m = net::Model::parse(osegtest::red_is_person(4, 8).bytes());
    ASSERT_TRUE(m) << m.error();
    ModelSet set;
    set.models.push_back(std::move(*m));
    shared->hand_models(std::move(set), 7);
  }
  // True until the mask thread has taken the picture out of its slot, whether it then runs the
  // network on it or drops it.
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
  // The model is 8 wide and 4 high, so 32 values. Columns 0 to 3 lie over the red half: column 1
  // must be person and column 6 background, both well away from the edge between them.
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
  // 34 ms is just past the 33.3 ms that 333 tenths stand for. The wake makes the thread look at
  // the clock again now instead of at the end of its wait.
  clock.advance(milliseconds(34));
  shared->wake();
  ASSERT_TRUE(eventually([&] { return shared->mask_count.load() == 2; }));
  EXPECT_EQ(shared->take_mask()->sequence, 2u);
  // A picture of width 1 or one cut short is dropped without a run.
  clock.advance(seconds(1));
  // A second has passed on the clock, longer than the longest interval of 333 ms, so pacing can't
  // be what holds these pictures back. The buffer is big enough for 1 x 16, which leaves the width
  // as the only reason to drop it.
  shared->hand_picture({1, 16, red_left(32, 16), clock.now()});
  ASSERT_TRUE(eventually([&] { return !picture_pending(); }));
  // 32 x 16 in NV12 needs 768 bytes; this has 100.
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

}  // namespace

// --- The worker --------------------------------------------------------------

namespace {

// The divisor is how many camera pictures go by for one output: 33.3 ms is about 30 a second, so
// 15 wanted gives 2, and 0 or 5 wanted gives 30 / 5 = 6. The busy cap of 15 applies without a card
// only. An unknown period of 0 still gives a usable divisor of 1.
TEST(WorkerPacing, OutputDivisorLoweringAndPercentile) {
  struct Div {
    uint32_t fps;
    bool gpu, busy;
    float period;
    uint32_t want;
  } divs[] = {
      {15, false, false, 33.3f, 2}, {30, false, false, 33.3f, 1}, {30, false, true, 33.3f, 2},  // busy: cap 15
      {30, true, true, 33.3f, 1},   {0, false, false, 33.3f, 6},  {5, false, false, 33.3f, 6},  // below 6 counts as 5
      {30, false, false, 0.0f, 1},  {60, true, false, 16.6667f, 1},
  };
  for (const auto& d : divs)
    EXPECT_EQ(output_divisor(d.fps, d.gpu, d.busy, d.period), d.want) << d.fps << " " << d.gpu << d.busy << " " << d.period;

  // Ten pictures over budget raise the factor; sixty well within lower it again.
  Lowering l;
  // 30 ms counts as over a 33.3 ms budget, so the limit lies somewhat below the full period. Nine
  // such pictures must not be enough; the tenth raises the factor.
  for (int i = 0; i < 9; ++i) l.step(30.0f, 33.3f);
  EXPECT_EQ(l.factor, 1u);
  l.step(30.0f, 33.3f);
  EXPECT_EQ(l.factor, 2u);
  for (int i = 0; i < 40; ++i) l.step(100.0f, 33.3f);
  EXPECT_EQ(l.factor, 4u);  // never above 4
  Lowering down;
  down.factor = 2;
  for (int i = 0; i < 59; ++i) down.step(10.0f, 33.3f);
  EXPECT_EQ(down.factor, 2u);
  down.step(10.0f, 33.3f);
  EXPECT_EQ(down.factor, 1u);
  Lowering stay;  // within budget but not clearly below the lower factor's: stays
  stay.factor = 2;
  // 20 ms neither raises nor lowers. The under count staying at 0 shows that such pictures don't
  // add up towards the sixty either.
  for (int i = 0; i < 60; ++i) stay.step(20.0f, 33.3f);
  EXPECT_EQ(stay.factor, 2u);
  EXPECT_EQ(stay.under, 0u);

  // Three values are too few for a percentile and give 0.
  EXPECT_EQ(percentile95({1, 2, 3}), 0.0f);
  std::deque<float> v;
  // Filled in falling order, so that a version that forgot to sort would return 2, the value at
  // index 18 as stored.
  for (int i = 20; i >= 1; --i) v.push_back(float(i));
  EXPECT_EQ(percentile95(v), 19.0f);  // index round(19 * 0.95) = 18 of the sorted values
}

// A Worker without its thread: the request slot holds only the newest picture, while the count
// goes up for the replaced one too.
TEST(WorkerRecord, RequestsStatusAndStop) {
  Worker w;
  EXPECT_EQ(w.status_text(), "");
  w.set_request({{1}, {}, 16, 16});
  w.set_request({{2}, {}, 16, 16});
  EXPECT_EQ(w.request_count(), 2u);
  auto r = w.take_request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, std::vector<uint8_t>{2});
  EXPECT_FALSE(w.take_request());

  // A stop ends a result wait at once rather than when its time runs out.
  auto t0 = steady_clock::now();
  // The wait could last 20 s and the bound below is 10 s, so passing means the stop ended it. The
  // short sleep lets the waiter get into its wait first.
  std::thread waiter([&] { w.wait_output(w.output_generation(), milliseconds(20'000)); });
  std::this_thread::sleep_for(milliseconds(20));
  w.request_stop();
  waiter.join();
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  request_repaint();  // nothing registered: nothing happens
}

TEST(WorkerRecord, NoWakeUpIsLostUnderTwoProducers) {
  Worker w;
  constexpr int kEach = 2000;
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    auto until = steady_clock::now() + seconds(60);
    // The second half keeps the consumer going until it has taken one request, even if both
    // producers finished before it started.
    while (w.request_count() < 2 * kEach || taken.load() == 0) {
      // The wake value has to be read before the slot is looked at. A request that arrives between
      // the look and the wait then changes the value, and the wait returns at once instead of
      // sleeping through it.
      uint32_t v = w.wake.value();
      if (w.take_request()) {
        ++taken;
        continue;
      }
      // All requests are in and the slot is empty, so nobody would wake this thread again.
      if (w.request_count() >= 2 * kEach) break;
      // A lost wake-up would sleep the whole minute here.
      if (!w.wake.wait(v, seconds(60)) || steady_clock::now() > until) break;
    }
  });
  std::thread a([&] { for (int i = 0; i < kEach; ++i) w.set_request({{1}, {}, 16, 16}); });
  std::thread b([&] { for (int i = 0; i < kEach; ++i) w.set_request({{2}, {}, 16, 16}); });
  auto t0 = steady_clock::now();
  a.join();
  b.join();
  consumer.join();
  EXPECT_LT(steady_clock::now() - t0, seconds(50));
  EXPECT_EQ(w.request_count(), uint64_t(2 * kEach));
  // No exact number can be expected, because a new request replaces one not yet taken.
  EXPECT_GE(taken.load(), 1);
}

constexpr uint32_t kW = bgtest::kPersonW, kH = bgtest::kPersonH;

std::vector<uint8_t> person_picture() { return bgtest::small_person_picture(7); }

// Nine steps a row over columns 0 to 9. Values of 10, 14, 12 give steps of 4 and 2, a mean of 3;
// smoothing brings the result down.
double background_spread(const std::vector<uint8_t>& p) {
  // Mean absolute step between neighbours in the left background band.
  double s = 0;
  int n = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x + 1 < 10; ++x, ++n) s += std::abs(int(p[y * kW + x]) - int(p[y * kW + x + 1]));
  return s / n;
}

// Stands in for the graphics card. It spends its cost on the manual clock, so the worker measures
// exactly that, and returns the camera picture with the first byte inverted, which tells the tests
// who made an output. Once a mask has come in it reports holding one, whatever size is asked for.
struct FakeCard : gpu::GpuEffect {
  std::shared_ptr<base::ManualClock> clock;
  milliseconds cost{0};
  bool has_mask = false;
  std::atomic<int>* frames = nullptr;
  std::string adapter_name() const override { return "Fake Card"; }
  bool holds_mask(uint32_t, uint32_t) const override { return has_mask; }
  Status process_frame(const gpu::FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) override {
    if (in.mask) has_mask = true;
    clock->advance(cost);
    nv12.assign(in.camera.begin(), in.camera.end());
    nv12[0] ^= 0xFF;  // marks the card's pictures
    rgba.assign(size_t(in.width) * in.height * 4, 7);
    if (frames) ++*frames;
    return base::ok();
  }
  float wait_ms() const override { return 1.5f; }
};

class EffectWorker : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_guard{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir dir{"od-bgworker"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::atomic<int> factory_calls{0}, card_frames{0};
  // Atomic because the worker reads the choice through env() while a test changes it.
  std::atomic<int> processor{int(BgProcessor::Cpu)};
  std::atomic<bool> card_slow{false};
  // Has no guard, so tests replace it only before start_worker or after w.reset().
  std::function<std::vector<uint8_t>(BgModelChoice)> app = [](BgModelChoice) {
    return osegtest::red_is_person(16, 16).bytes();
  };
  std::shared_ptr<Worker> w;

  void SetUp() override {
    setenv("APPDATA", dir.path.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    catalog::reset_for_tests();
    // State 2 is the strong blur that the tests compute for comparison with weichzeichnen_stark;
    // an empty state turns the effect off.
    catalog::store_state({2, ""});
    publish_stats(std::nullopt);
  }
  void TearDown() override {
    // The callbacks from env() point into this fixture, so the worker is let go before anything
    // they use.
    w.reset();
    catalog::store_state({});
    catalog::reset_for_tests();
  }
  WorkerEnv env() {
    WorkerEnv e;
    e.clock = clock;
    e.gpu = [this]() -> Result<std::unique_ptr<gpu::GpuEffect>> {
      ++factory_calls;
      auto c = std::make_unique<FakeCard>();
      c->clock = clock;
      // Read once when the card is made: changing card_slow later affects the next card, not a
      // running one.
      c->cost = card_slow ? milliseconds(40) : milliseconds(5);
      c->frames = &card_frames;
      return std::unique_ptr<gpu::GpuEffect>(std::move(c));
    };
    e.model_choice = [] { return BgModelChoice::General; };
    e.processor_choice = [this] { return BgProcessor(processor.load()); };
    e.server_model = [](BgModelChoice) { return std::optional<ServerModel>(); };
    e.app_model = [this](BgModelChoice c) { return app(c); };
    e.model_identity = [](bool l) { return std::string(l ? "bundled-landscape" : "bundled-general"); };
    e.tuning = [](bool) { return Tuning{}; };
    e.frame_count = [] { return uint64_t(0); };
    e.wait_frame = [](uint64_t, std::chrono::nanoseconds) { std::this_thread::sleep_for(milliseconds(1)); };
    e.log = [this](std::string_view s) {
      std::lock_guard lk(log_mu);
      lines.emplace_back(s);
    };
    return e;
  }
  // Hands one picture in and waits for the output it gives.
  std::optional<EffectOutput> one(const std::vector<uint8_t>& pic) {
    // The generation must be read before the picture is handed in. Read afterwards, it could
    // already include this picture's output, and the wait would run its full 30 s.
    uint64_t g = w->output_generation();
    w->set_request({pic, clock->now(), kW, kH});
    if (!eventually([&] { return w->output_generation() != g; }, seconds(30))) return std::nullopt;
    return w->take_output();
  }
  bool logged(std::string_view needle) {
    std::lock_guard lk(log_mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(EffectWorker, StrongBlurKeepsThePersonAndNeverSendsTheCameraPicture) {
  w = start_worker(env());
  const auto pic = person_picture();
  std::vector<uint8_t> all_blurred;
  compose::Blur blur;
  // A mask of zeros makes everything background, which gives the picture expected while there is
  // no mask yet.
  blur.background(pic, std::vector<uint8_t>(kW * kH, 0), kW, kH, Tuning{}.weichzeichnen_stark, all_blurred);
  std::optional<EffectOutput> composed;
  // The first outputs may be wholly blurred; the first that differs was composed with a mask. At
  // no point may the camera's own picture come out.
  for (int i = 0; i < 200 && !composed; ++i) {
    auto out = one(pic);
    ASSERT_TRUE(out) << "no output for picture " << i;
    ASSERT_EQ(out->nv12.size(), pic.size());
    ASSERT_EQ(out->rgba.size(), size_t(kW) * kH * 4);
    ASSERT_NE(out->nv12, pic);
    if (out->nv12 != all_blurred) composed = out;
    clock->advance(milliseconds(34));  // lets the mask thread run again
  }
  ASSERT_TRUE(composed) << "no composed picture";
  // The person's interior keeps the camera's bytes; the background is smoothed.
  for (uint32_t y = 18; y < 30; ++y)
    for (uint32_t x = 24; x < 40; ++x) ASSERT_EQ(composed->nv12[y * kW + x], pic[y * kW + x]) << x << "," << y;
  EXPECT_LT(background_spread(composed->nv12), background_spread(pic) / 3);
  // Taking an output in one() does not remove it as the newest. No picture was handed in since, so
  // it is still the composed one.
  auto kept = w->newest_output();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nv12, composed->nv12);
  auto stats = current_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->model, "bundled-general");
  EXPECT_FALSE(stats->adapter);
  EXPECT_TRUE(logged("[backgrounds] model general -> general bundled-general (16x16)"));

  // Off: no output and no figures.
  catalog::store_state({});
  uint64_t g = w->output_generation();
  for (int i = 0; i < 5; ++i) w->set_request({pic, clock->now(), kW, kH});
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(w->output_generation(), g);
  EXPECT_FALSE(current_stats());
}

TEST_F(EffectWorker, ModelFallbackAndAFailureThatLeavesOnlyBlur) {
  // Only a landscape-shaped model: the general choice falls back to it and says why.
  app = [](BgModelChoice) { return osegtest::red_is_person(8, 16).bytes(); };
  w = start_worker(env());
  ASSERT_TRUE(one(person_picture()));
  EXPECT_TRUE(logged("[backgrounds] model general -> landscape bundled-landscape (16x8) - chosen one failed: "
                     "unexpected model input 16x8"));
  EXPECT_EQ(w->status_text(), "");
  w.reset();

  // No model at all: the status says why, and pictures still leave only blurred.
  app = [](BgModelChoice) { return std::vector<uint8_t>{1, 2, 3}; };
  w = start_worker(env());
  const auto pic = person_picture();
  auto out = one(pic);
  ASSERT_TRUE(out);
  EXPECT_FALSE(w->status_text().empty());
  std::vector<uint8_t> all_blurred;
  compose::Blur blur;
  blur.background(pic, std::vector<uint8_t>(kW * kH, 0), kW, kH, Tuning{}.weichzeichnen_stark, all_blurred);
  EXPECT_EQ(out->nv12, all_blurred);
}

TEST_F(EffectWorker, SmallOrShortPicturesAreDropped) {
  w = start_worker(env());
  uint64_t g = w->output_generation();
  // The buffer fits 15 x 16, so the size alone is the reason to drop it. The next one has a good
  // size but only 100 bytes.
  w->set_request({std::vector<uint8_t>(compose::nv12_size(15, 16), 100), clock->now(), 15, 16});
  w->set_request({std::vector<uint8_t>(100, 100), clock->now(), kW, kH});
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(w->output_generation(), g);
}

TEST_F(EffectWorker, CardTooSlowIsGivenUpUntilTheChoiceChanges) {
  processor = int(BgProcessor::Gpu);
  card_slow = true;
  w = start_worker(env());
  const auto pic = person_picture();
  // Up to a mask on the card, then 60 pictures at 40 ms against a 33.3 ms budget.
  int on_card = 0;
  for (int i = 0; i < 400 && !logged("off, processor from now on"); ++i) {
    auto out = one(pic);
    ASSERT_TRUE(out);
    if (out->nv12[0] == uint8_t(pic[0] ^ 0xFF)) ++on_card;
    clock->advance(milliseconds(34));  // the mask thread's next run, whenever the card needs a mask
  }
  EXPECT_GE(on_card, 60);
  EXPECT_TRUE(logged("[backgrounds] graphics card: Fake Card"));
  EXPECT_TRUE(logged("[backgrounds] graphics card Fake Card off, processor from now on: too slow (40.0 ms per frame)"));
  EXPECT_EQ(factory_calls.load(), 1);
  // On the processor now, not tried again while the choice stays.
  for (int i = 0; i < 5; ++i) {
    auto out = one(pic);
    ASSERT_TRUE(out);
    EXPECT_NE(out->nv12[0], uint8_t(pic[0] ^ 0xFF));
    clock->advance(milliseconds(34));
  }
  EXPECT_EQ(factory_calls.load(), 1);
  auto stats = current_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->gpu_error, "Fake Card – too slow (40.0 ms per frame)");
  // The processor chosen, then the card again: one more start.
  processor = int(BgProcessor::Cpu);
  // This picture lets the worker see the processor choice before Auto replaces it; it is the
  // change of choice that allows another start of the card.
  ASSERT_TRUE(one(pic));
  processor = int(BgProcessor::Auto);
  card_slow = false;
  for (int i = 0; i < 50 && factory_calls.load() < 2; ++i) ASSERT_TRUE(one(pic));
  EXPECT_EQ(factory_calls.load(), 2);
  int before = card_frames.load();
  // Each poll has effects of its own: it moves the clock on for the mask thread and hands in
  // another picture, until the new card has drawn one.
  ASSERT_TRUE(eventually([&] {
    clock->advance(milliseconds(34));  // the mask thread's next run, for the new card's first mask
    return one(pic).has_value() && card_frames.load() > before;
  }));
  // The processor chosen while the card runs: released with its line.
  processor = int(BgProcessor::Cpu);
  ASSERT_TRUE(one(pic));
  EXPECT_TRUE(logged("[backgrounds] processor chosen - graphics card Fake Card released"));
}

}  // namespace
