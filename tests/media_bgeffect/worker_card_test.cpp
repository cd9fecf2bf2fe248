// The whole worker composing on this machine's Vulkan adapter (a software one
// is let in through the card's test seam) under the validation layer: its
// pictures against the processor path's on the same input, and a card that
// fails in the middle of a run handing over to the processor.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/gpu_setup.hpp"
#include "media/bgeffect/gpu_vulkan.hpp"
#include "media/bgeffect/video.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/image_codec.hpp"
#include "media/codec/meetcam_signal.hpp"
#include "tests/media_bgeffect/test_pictures.hpp"
#include "oseg_writer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace bgeffect;
using namespace bgeffect::gpu;
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr uint32_t kW = 128, kH = 96;

using testsupport::eventually;

// A red person (x 40..87, y 20..75) before a textured background.
std::vector<uint8_t> person_picture() {
  std::vector<uint8_t> p(compose::nv12_size(kW, kH), 128);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) p[y * kW + x] = uint8_t((x * 3 + y * 2) % 160 + 30 + rng() % 30);
  for (uint32_t y = 20; y < 76; ++y)
    for (uint32_t x = 40; x < 88; ++x) p[y * kW + x] = uint8_t(80 + rng() % 6);
  for (uint32_t r = 10; r < 38; ++r)
    for (uint32_t k = 20; k < 44; ++k) p[kW * kH + r * kW + 2 * k] = 90, p[kW * kH + r * kW + 2 * k + 1] = 240;
  return p;
}

std::string png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 5 + (i / 301) * 17);
  auto p = imagecodec::encode_png_rgb(rgb, w, h);
  if (!p) throw std::runtime_error("png encoder failed");
  return std::string(p->begin(), p->end());
}

using bgtest::first_difference;
using bgtest::max_difference;

// The Vulkan card as the worker holds it, with a way to make one of its frames fail
// the way a card does: the device lost, or a submission that never finishes in time.
struct SeamCard final : GpuEffect {
  enum Fault { None, DeviceLost, Hold };
  std::unique_ptr<VulkanEffect> card;
  std::atomic<int> fault{None};
  std::atomic<int> masked_frames{0}, failed_frames{0};

  std::string adapter_name() const override { return card->adapter_name(); }
  bool holds_mask(uint32_t w, uint32_t h) const override { return card->holds_mask(w, h); }
  float wait_ms() const override { return card->wait_ms(); }
  Status process_frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) override {
    // Armed faults strike a frame that brings a new mask: the hardest moment to fall back.
    if (in.mask) {
      int f = fault.exchange(None);
      if (f == DeviceLost) card->error_slot().offer(device_lost_text(LostReason::Unknown, "reset by the driver"));
      if (f == Hold) card->hold_queue();
    }
    auto r = card->process_frame(in, nv12, rgba);
    if (!r) ++failed_frames;
    else if (in.mask) ++masked_frames;
    return r;
  }
};

class WorkerCard : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir home{"od-bgworker-card"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FeedSlot> feed = std::make_shared<FeedSlot>();
  std::vector<uint8_t> camera = person_picture();
  std::string wald = png(160, 90);
  std::atomic<int> processor{int(BgProcessor::Gpu)};
  std::atomic<int> factory_calls{0};
  std::atomic<SeamCard*> seam{nullptr};
  VulkanOptions options;
  std::shared_ptr<Worker> w;
  std::mutex mu;
  std::vector<std::string> lines, messages;

  void SetUp() override {
    auto list = vulkan_adapter_list();
    if (!list || list->empty())
      GTEST_SKIP() << "no Vulkan device listed here (" << (list ? "none" : list.error().text()) << ")";
    setenv("APPDATA", home.path.c_str(), 1);
    setenv("HOME", home.path.c_str(), 1);
    catalog::reset_for_tests();
    // A catalogue with one picture, already on disk.
    write(catalog::dir() / "wald.png", wald);
    write(catalog::dir() / "catalog.json",
          R"({"hintergruende":[{"id":"wald","url":"/vn/hintergruende/datei/wald.png","logo":"unten-rechts"}]})");
    catalog::reset_for_tests();
    ASSERT_TRUE(catalog::current());
    catalog::store_state({});
    publish_stats(std::nullopt);
    // A software adapter on a loaded machine may need more than the product's 2 s for a frame.
    options.wait_limit = 60s;
  }
  void TearDown() override {
    w.reset();  // the card's end may report too
    catalog::store_state({});
    catalog::reset_for_tests();
    std::lock_guard lk(mu);
    for (const auto& m : messages) ADD_FAILURE() << "validation: " << m;
    if (HasFailure())
      for (const auto& l : lines) std::fprintf(stderr, "log: %s\n", l.c_str());
  }
  static void write(const fs::path& p, const std::string& s) {
    if (!base::write_file_atomic(p, s, {.create_parents = true})) throw std::runtime_error("cannot write " + p.string());
  }

  void start() {
    WorkerEnv e = default_env();
    e.clock = clock;
    e.gpu = [this]() -> Result<std::unique_ptr<GpuEffect>> {
      ++factory_calls;
      VulkanOptions o = options;
      o.accept_cpu_adapter = true;
      o.validation = true;
      o.on_message = [this](const std::string& m) {
        std::lock_guard lk(mu);
        messages.push_back(m);
      };
      auto c = VulkanEffect::open(o);
      if (!c) return std::unexpected(c.error());
      auto s = std::make_unique<SeamCard>();
      s->card = std::move(*c);
      seam = s.get();
      return std::unique_ptr<GpuEffect>(std::move(s));
    };
    e.model_choice = [] { return BgModelChoice::General; };
    e.processor_choice = [this] { return BgProcessor(processor.load()); };
    e.app_model = [](BgModelChoice) { return osegtest::red_is_person(16, 16).bytes(); };
    e.log = [this](std::string_view s) {
      std::lock_guard lk(mu);
      lines.emplace_back(s);
    };
    w = start_worker(std::move(e));
    w->register_feed(feed);
  }

  // One camera picture through the feed and the frame signal; the worker's clock moves a 30/s frame on.
  std::optional<EffectOutput> feed_one() {
    uint64_t g = w->output_generation();
    feed->put({camera, clock->now(), kW, kH});
    meetcam::signal_frame();
    std::optional<EffectOutput> out;
    if (eventually([&] { return w->output_generation() != g; }, 30s)) out = w->take_output();
    clock->advance(34ms);
    if (out) {
      EXPECT_EQ(out->nv12.size(), camera.size());
      EXPECT_EQ(out->rgba.size(), size_t(kW) * kH * 4);
      EXPECT_NE(out->nv12, camera) << "the camera picture left unchanged";
    }
    return out;
  }

  bool logged(std::string_view needle) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // Feeds pictures until the card has composed `n` more pictures from new masks; the last output.
  std::optional<EffectOutput> settle_on_card(int n) {
    SeamCard* s = seam.load();
    int want = (s ? s->masked_frames.load() : 0) + n;
    std::optional<EffectOutput> last;
    // Opening the card compiles its kernels, which takes a while on a software adapter.
    for (auto until = steady_clock::now() + 120s; steady_clock::now() < until;) {
      last = feed_one();
      if (!last) return std::nullopt;
      s = seam.load();
      if (s && s->masked_frames.load() >= want) return last;
    }
    return std::nullopt;
  }
  std::optional<EffectOutput> settle_on_processor(int n) {
    std::optional<EffectOutput> last;
    for (int i = 0; i < n; ++i)
      if (!(last = feed_one())) return std::nullopt;
    return last;
  }

  // The card's view alpha of its last picture, read while the worker waits for the next.
  std::vector<uint8_t> card_alpha() {
    auto words = seam.load()->card->read_words("alpha_v");
    EXPECT_TRUE(words) << (words ? "" : words.error().text());
    std::vector<uint8_t> a(size_t(kW) * kH);
    for (size_t i = 0; words && i < a.size(); ++i) a[i] = uint8_t(words->at(i));
    return a;
  }
};

TEST_F(WorkerCard, ComposesLikeTheProcessorPath) {
  Tuning t;
  auto bg = *video::image_to_nv12(std::span(reinterpret_cast<const uint8_t*>(wald.data()), wald.size()), kW, kH, 1.0f,
                                   1.0f)
                 ->latest()
                 ->second;
  struct Case {
    const char* what;
    catalog::BgChoice choice;
  } cases[] = {{"strong blur", {2, ""}}, {"light blur", {1, ""}}, {"picture", {3, "wald"}}};
  processor = int(BgProcessor::Gpu);
  catalog::store_state(cases[0].choice);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    catalog::store_state(c.choice);
    processor = int(BgProcessor::Gpu);
    auto card_out = settle_on_card(12);
    ASSERT_TRUE(card_out) << "no pictures from the card";
    ASSERT_TRUE(current_stats() && current_stats()->adapter);
    auto alpha = card_alpha();

    // The card's blend of its own alpha: equal to the processor's twins on the same alpha.
    std::vector<uint8_t> send, own, mirrored, rgba;
    if (c.choice.kind == 3) {
      compose::blend(camera, bg, alpha, kW, kH, t.lichtsaum_bild, send);
      EXPECT_EQ(first_difference(send, card_out->nv12), SIZE_MAX) << "send picture";
      compose::mirror_nv12(bg, kW, kH, mirrored);
      compose::blend(camera, mirrored, alpha, kW, kH, t.lichtsaum_bild, own);
      ASSERT_TRUE(h264::nv12_to_rgba(own, kW, kH, kW, kH, rgba));
      EXPECT_EQ(first_difference(rgba, card_out->rgba), SIZE_MAX) << "own view";
    } else {
      compose::Blur blur;
      std::vector<uint8_t> blurred;
      float s = c.choice.kind == 1 ? t.weichzeichnen_leicht : t.weichzeichnen_stark;
      blur.background(camera, alpha, kW, kH, s, blurred);
      compose::blend(camera, blurred, alpha, kW, kH, t.lichtsaum_blur, send);
      EXPECT_LE(max_difference(send, card_out->nv12), 1) << "send picture";
      ASSERT_TRUE(h264::nv12_to_rgba(card_out->nv12, kW, kH, kW, kH, rgba));
      EXPECT_EQ(first_difference(rgba, card_out->rgba), SIZE_MAX) << "own view";
    }

    // The processor path on the same pictures: its refinement differs from the card's by at most 2
    // per alpha step, which moves a blended byte by at most a few levels.
    seam = nullptr;  // released at the next picture
    processor = int(BgProcessor::Cpu);
    auto cpu_out = settle_on_processor(30);
    ASSERT_TRUE(cpu_out);
    EXPECT_FALSE(current_stats()->adapter);
    EXPECT_LE(max_difference(cpu_out->nv12, card_out->nv12), 3) << "send picture";
    EXPECT_LE(max_difference(cpu_out->rgba, card_out->rgba), 6) << "own view";
    // Inside the person both keep the camera's bytes.
    for (uint32_t y = 34; y < 62; ++y)
      for (uint32_t x = 52; x < 76; ++x) {
        ASSERT_EQ(card_out->nv12[y * kW + x], camera[y * kW + x]) << x << "," << y;
        ASSERT_EQ(cpu_out->nv12[y * kW + x], camera[y * kW + x]) << x << "," << y;
      }
  }
  EXPECT_TRUE(logged("[backgrounds] processor chosen - graphics card "));
  EXPECT_EQ(factory_calls.load(), 3);
}

TEST_F(WorkerCard, ACardFailingMidRunHandsOverToTheProcessor) {
  struct Case {
    const char* what;
    SeamCard::Fault fault;
    std::string reason;
  } cases[] = {
      {"device lost", SeamCard::DeviceLost, "device lost (Unknown) reset by the driver"},
      {"no answer within 2 s", SeamCard::Hold, "graphics card did not answer: no result within 2000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options = {};
    if (c.fault == SeamCard::Hold) options.allow_hold = true;  // with the product's 2 s wait
    else options.wait_limit = 60s;
    factory_calls = 0;
    {
      std::lock_guard lk(mu);
      lines.clear();
    }
    catalog::store_state({3, "wald"});
    processor = int(BgProcessor::Auto);
    start();
    ASSERT_TRUE(settle_on_card(3));
    std::string label = seam.load()->adapter_name();
    seam.load()->fault = c.fault;
    seam = nullptr;  // the worker drops the card when it gives it up

    // Every picture still leaves composed (feed_one checks it is never the camera's).
    std::optional<EffectOutput> handed_over;
    ASSERT_TRUE(eventually(
        [&] {
          auto o = feed_one();
          if (o && logged("off, processor from now on")) handed_over = std::move(o);
          return handed_over.has_value();
        },
        60s));
    // The picture the card failed on is composed on the processor from its own new mask.
    for (uint32_t y = 34; y < 62; ++y)
      for (uint32_t x = 52; x < 76; ++x) ASSERT_EQ(handed_over->nv12[y * kW + x], camera[y * kW + x]) << x << "," << y;
    EXPECT_TRUE(logged("[backgrounds] graphics card " + label + " off, processor from now on: " + c.reason));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(feed_one()) << "no picture " << i << " after the card failed";
    auto stats = current_stats();
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->adapter);
    EXPECT_EQ(stats->gpu_error, label + " – " + c.reason);
    // Not tried again while the processor choice stays.
    EXPECT_EQ(factory_calls.load(), 1);
    w.reset();
  }
}

}  // namespace
