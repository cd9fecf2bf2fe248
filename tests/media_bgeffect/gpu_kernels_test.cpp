// The card's kernels on this machine's Vulkan adapter (a software one is let in
// here) under the validation layer, against their processor twins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "media/bgeffect/gpu_frame.hpp"
#include "tests/media_bgeffect/test_pictures.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/gpu_setup.hpp"
#include "media/bgeffect/gpu_vulkan.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/codec/colour_convert.hpp"

namespace {

using namespace bgeffect;
using namespace bgeffect::gpu;

// A textured picture: gradients, noise and a bright "person" ellipse.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(compose::nv12_size(w, h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float dx = (float(x) - w * 0.5f) / (w * 0.2f), dy = (float(y) - h * 0.6f) / (h * 0.35f);
      bool person = dx * dx + dy * dy < 1.0f;
      int v = person ? 170 + int(rng() % 40) : int((x * 3 + y * 2 + seed * 17) % 200) + int(rng() % 24);
      p[uint64_t(y) * w + x] = uint8_t(std::clamp(v, 0, 255));
    }
  for (uint64_t i = uint64_t(w) * h; i < p.size(); ++i) p[i] = uint8_t(64 + rng() % 128);
  return p;
}

// A person blob with soft edges and some noise, mw x mh.
std::vector<float> person_mask(uint32_t mw, uint32_t mh, float cx = 0.5f) {
  std::vector<float> m(uint64_t(mw) * mh);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) {
      float dx = (float(x) + 0.5f - mw * cx) / (mw * 0.2f), dy = (float(y) + 0.5f - mh * 0.6f) / (mh * 0.35f);
      float d = std::sqrt(dx * dx + dy * dy);
      float v = std::clamp((1.25f - d) * 2.0f, 0.0f, 1.0f) + float(int(rng() % 11) - 5) * 0.004f;
      m[uint64_t(y) * mw + x] = std::clamp(v, 0.0f, 1.0f);
    }
  return m;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(words.at(i));
  return out;
}

::testing::AssertionResult worked(const Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().text();
}

std::string error_of(const Status& st) { return st ? std::string("(no error)") : st.error().text(); }

using bgtest::first_difference;
using bgtest::max_difference;

class GpuKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto list = vulkan_adapter_list();
    if (!list || list->empty())
      GTEST_SKIP() << "no Vulkan device listed here (" << (list ? "none" : list.error().text()) << ")";
    // A software adapter on a loaded machine can miss the product's 2 s; these tests are not about that.
    VulkanOptions o;
    o.wait_limit = std::chrono::seconds(60);
    card = open(o);
  }

  std::unique_ptr<VulkanEffect> open(VulkanOptions o) {
    o.accept_cpu_adapter = true;
    o.validation = true;
    o.on_message = [this](const std::string& m) {
      std::lock_guard lk(mu);
      messages.push_back(m);
    };
    auto c = VulkanEffect::open(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  void TearDown() override {
    card.reset();  // messages of the device's end count too
    std::lock_guard lk(mu);
    for (const auto& m : messages) ADD_FAILURE() << "validation: " << m;
  }

  FrameInputs inputs(const std::vector<uint8_t>& camera, uint32_t w, uint32_t h) {
    FrameInputs in;
    in.camera = camera;
    in.width = w;
    in.height = h;
    in.tuning = &tuning;
    in.blur = tuning.weichzeichnen_stark;
    return in;
  }

  std::unique_ptr<VulkanEffect> card;
  Tuning tuning;
  std::vector<uint8_t> nv12, rgba;
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST(GpuUniforms, BlockLayoutTapsAndRadius) {
  Tuning t;
  UniformInputs in;
  in.w = 1280;
  in.h = 720;
  in.mw = 256;
  in.mh = 144;
  in.first = true;
  in.picture = true;
  in.preflip = true;
  in.use_change = true;
  in.wrap = 0.12f;
  in.blur = 0.0286f;
  in.margins = {-5, 7, 3, 400, 9, 180};
  in.tuning = &t;
  auto b = uniform_block(in);
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  auto i32 = [&](size_t off) { return int32_t(u32(off)); };
  auto f32 = [&](size_t off) {
    float v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 1280u);
  EXPECT_EQ(u32(12), 144u);
  EXPECT_EQ(u32(16), 640u);  // fw
  EXPECT_EQ(u32(20), 360u);  // fh
  EXPECT_EQ(u32(24), 320u);
  EXPECT_EQ(u32(28), 180u);
  EXPECT_EQ(f32(32), t.kante_von);
  EXPECT_EQ(f32(44), t.glaettung_anteil);
  EXPECT_EQ((std::array{u32(48), u32(52), u32(56)}), (std::array{1u, 1u, 1u}));
  EXPECT_EQ(f32(64), 0.12f);
  EXPECT_EQ(f32(68), 2048.0f);
  EXPECT_EQ(f32(72), 34.72222f);
  EXPECT_EQ(f32(76), 0.00048828125f);
  // sx = sy = 2.75: taps -6, -3, 0, 3 and 6 both ways, as ivec4 + one.
  EXPECT_EQ((std::array{i32(80), i32(84), i32(88), i32(92), i32(112)}), (std::array{-6, -3, 0, 3, 6}));
  EXPECT_EQ((std::array{i32(96), i32(100), i32(104), i32(108), i32(116)}), (std::array{-6, -3, 0, 3, 6}));
  EXPECT_EQ(i32(120), -5);
  EXPECT_EQ(i32(124), 7);
  // Margins capped at min(w, h) / 4 = 180.
  EXPECT_EQ((std::array{u32(128), u32(132), u32(136), u32(140)}), (std::array{3u, 180u, 9u, 180u}));
  EXPECT_EQ((std::array{u32(144), u32(148), u32(152), u32(156)}), (std::array{160u, 90u, 8u, 1u}));

  // Blur radius: 0.0286 at 640 wide gives sigma 4.576, n 9, r 4; capped by the quarter size.
  EXPECT_EQ(box_radius(0.0286f, 640, 160, 90), 4u);
  EXPECT_EQ(box_radius(0.5f, 640, 160, 6), 3u);
  EXPECT_EQ(box_radius(0.0f, 640, 160, 90), 1u);
  // Without a picture no mirror; a mask of one cell cannot make a tap of infinity.
  in.picture = false;
  in.mw = 0;
  b = uniform_block(in);
  EXPECT_EQ(u32(56), 0u);
  EXPECT_EQ(i32(80), 0);
  EXPECT_EQ(frame_sizes(642, 480).fh, 479u);  // rounded 480 * 640 / 642
}

// view_h/view_v, blend_y/blend_uv with a picture background and rgba equal their twins byte for byte;
// the refinement stays within the edge-cell difference.
TEST_F(GpuKernels, PictureBackgroundEqualsTheProcessorTwins) {
  if (!card) return;
  struct Size {
    uint32_t w, h, mw, mh;
  } sizes[] = {{352, 288, 64, 48}, {720, 400, 96, 54}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    const uint32_t w = sz.w, h = sz.h;
    auto camera = picture(w, h, 1), background = picture(w, h, 2);
    auto raw = person_mask(sz.mw, sz.mh);
    StableMask mask{raw, sz.mw, sz.mh};
    uint32_t cw = (w + 7) / 8, ch = (h + 7) / 8;
    std::vector<uint8_t> change(uint64_t(cw) * ch);
    std::mt19937 rng(3);
    for (auto& c : change) c = std::array<uint8_t, 4>{0, 255, 100, 37}[rng() % 4];
    ChangeMap cmap{change, cw, ch, 8};

    FrameInputs in = inputs(camera, w, h);
    in.mask = &mask;
    in.background = background;
    in.background_id = 1;
    in.mirror = true;
    in.margins = {3, -2, 4, 6, 5, 2};
    in.change = &cmap;
    auto st = card->process_frame(in, nv12, rgba);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(nv12.size(), compose::nv12_size(w, h));
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);

    auto alpha = card->read_words("alpha");
    auto alpha_v = card->read_words("alpha_v");
    ASSERT_TRUE(alpha && alpha_v);
    auto a = bytes_of(*alpha, size_t(w) * h), av = bytes_of(*alpha_v, size_t(w) * h);

    compose::ViewScratch scratch;
    std::vector<uint8_t> view;
    compose::alpha_view(a, w, h, in.margins, &cmap, scratch, view);
    EXPECT_EQ(first_difference(view, av), SIZE_MAX) << "view_h/view_v";

    std::vector<uint8_t> send, own, mirrored, own_rgba;
    compose::blend(camera, background, av, w, h, tuning.lichtsaum_bild, send);
    EXPECT_EQ(first_difference(send, nv12), SIZE_MAX) << "blend_y/blend_uv";
    compose::mirror_nv12(background, w, h, mirrored);
    compose::blend(camera, mirrored, av, w, h, tuning.lichtsaum_bild, own);
    ASSERT_TRUE(h264::nv12_to_rgba(own, w, h, w, h, own_rgba));
    EXPECT_EQ(first_difference(own_rgba, rgba), SIZE_MAX) << "mirrored own view through rgba";

    // The processor filters only the edge cells; elsewhere the mask is flat and both agree closely.
    compose::Mask cpu;
    cpu.update_guided(raw, sz.mw, sz.mh, camera, w, h, tuning);
    ASSERT_EQ(cpu.alpha.size(), a.size());
    EXPECT_LE(max_difference(cpu.alpha, a), 2) << "refine";
  }
}

TEST_F(GpuKernels, BlurWithinTheBoxSumDifferenceAndOwnViewEqualsSend) {
  if (!card) return;
  const uint32_t w = 640, h = 360;
  auto camera = picture(w, h, 5);
  auto raw = person_mask(64, 36);
  StableMask mask{raw, 64, 36};
  FrameInputs in = inputs(camera, w, h);
  in.mask = &mask;
  in.mirror = true;  // ignored with blur
  for (float strength : {tuning.weichzeichnen_leicht, tuning.weichzeichnen_stark}) {
    in.blur = strength;
    auto st = card->process_frame(in, nv12, rgba);
    ASSERT_TRUE(st) << st.error().text();
    auto alpha_v = card->read_words("alpha_v");
    ASSERT_TRUE(alpha_v);
    auto av = bytes_of(*alpha_v, size_t(w) * h);
    compose::Blur blur;
    std::vector<uint8_t> blurred, send, own_rgba;
    blur.background(camera, av, w, h, strength, blurred);
    compose::blend(camera, blurred, av, w, h, tuning.lichtsaum_blur, send);
    EXPECT_LE(max_difference(send, nv12), 1) << strength;
    ASSERT_TRUE(h264::nv12_to_rgba(nv12, w, h, w, h, own_rgba));
    EXPECT_EQ(first_difference(own_rgba, rgba), SIZE_MAX) << strength;
    // The blur moved the background: it is not the camera picture.
    EXPECT_GT(max_difference(std::span(nv12).first(size_t(w) * 20), std::span(camera).first(size_t(w) * 20)), 10);
  }
}

TEST_F(GpuKernels, EveryFrameError) {
  if (!card) return;
  auto good = picture(640, 480, 1);
  auto raw = person_mask(32, 24);
  StableMask mask{raw, 32, 24};

  // A fresh card has no alpha to reuse.
  EXPECT_EQ(error_of(card->process_frame(inputs(good, 640, 480), nv12, rgba)), "no mask yet");

  struct Case {
    uint32_t w, h;
    size_t bytes;
  } sizes[] = {{642, 480, 0}, {640, 479, 0}, {12, 16, 0}, {640, 480, 460799}};
  for (const auto& c : sizes) {
    std::vector<uint8_t> cam(c.bytes ? c.bytes : compose::nv12_size(c.w, c.h) + 64, 100);
    FrameInputs in = inputs(cam, c.w, c.h);
    in.mask = &mask;
    EXPECT_EQ(error_of(card->process_frame(in, nv12, rgba)),
              "picture size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " not supported");
  }

  FrameInputs in = inputs(good, 640, 480);
  in.mask = &mask;
  std::vector<uint8_t> short_bg(compose::nv12_size(640, 480) - 1, 50);
  in.background = short_bg;
  EXPECT_EQ(error_of(card->process_frame(in, nv12, rgba)), "background frame too small");
  in.background = {};
  StableMask short_mask{std::span(raw).first(raw.size() - 1), 32, 24};
  in.mask = &short_mask;
  EXPECT_EQ(error_of(card->process_frame(in, nv12, rgba)), "mask too small");

  // After one frame with a mask, frames without one work at that size only.
  in.mask = &mask;
  ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  EXPECT_TRUE(card->holds_mask(640, 480));
  in.mask = nullptr;
  EXPECT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  auto small = picture(320, 240, 1);
  EXPECT_EQ(error_of(card->process_frame(inputs(small, 320, 240), nv12, rgba)), "no mask yet");

  // A device error fills the slot once; every later frame fails with it.
  card->error_slot().offer(device_lost_text(LostReason::Unknown, "\nreset by the driver"));
  card->error_slot().offer("later");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(error_of(card->process_frame(in, nv12, rgba)), "device lost (Unknown) reset by the driver");
}

TEST_F(GpuKernels, AFrameTheCardDoesNotFinishInTimeIsAnError) {
  if (!card) return;
  VulkanOptions o;
  o.wait_limit = std::chrono::milliseconds(300);
  o.allow_hold = true;
  auto held = open(o);
  ASSERT_TRUE(held);
  auto cam = picture(320, 240, 1);
  auto raw = person_mask(32, 24);
  StableMask mask{raw, 32, 24};
  FrameInputs in = inputs(cam, 320, 240);
  in.mask = &mask;
  held->hold_queue();
  std::string late = error_of(held->process_frame(in, nv12, rgba));
  EXPECT_EQ(late.rfind("graphics card did not answer: ", 0), 0u) << late;
  // The late frame is still running: the next one says so instead of touching its buffers.
  EXPECT_EQ(error_of(held->process_frame(in, nv12, rgba)).rfind("graphics card did not answer: ", 0), 0u);
  held->release_queue();
  // Under load the released frame may still need a while: later calls wait for it, then work.
  bool recovered = false;
  for (int i = 0; i < 40 && !recovered; ++i) recovered = held->process_frame(in, nv12, rgba).has_value();
  EXPECT_TRUE(recovered);
}

TEST_F(GpuKernels, EnsureRebuildsOnlyOnANewKey) {
  if (!card) return;
  const uint32_t w = 320, h = 240;
  auto cam = picture(w, h, 1), bg = picture(w, h, 9);
  auto raw = person_mask(32, 24), raw2 = person_mask(40, 30);
  StableMask mask{raw, 32, 24}, mask2{raw2, 40, 30};
  FrameInputs in = inputs(cam, w, h);
  in.mask = &mask;
  in.background = bg;
  in.background_id = 42;
  ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  auto first = nv12;
  EXPECT_EQ(card->resource_builds(), 1u);
  card->ensure(w, h, 32, 24);
  EXPECT_EQ(card->resource_builds(), 1u);
  EXPECT_TRUE(card->holds_mask(w, h));

  // The same id for many frames: one upload, and the alpha of the last mask is reused.
  in.mask = nullptr;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  EXPECT_EQ(card->background_uploads(), 1u);
  EXPECT_EQ(card->resource_builds(), 1u);
  EXPECT_EQ(nv12, first);

  // A new mask size rebuilds everything: the background goes up again with the same id.
  in.mask = &mask2;
  ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  EXPECT_EQ(card->resource_builds(), 2u);
  EXPECT_EQ(card->background_uploads(), 2u);
  card->ensure(w, h, 64, 48);
  EXPECT_EQ(card->resource_builds(), 3u);
  EXPECT_FALSE(card->holds_mask(w, h));

  // A new id uploads the new picture.
  in.mask = &mask;
  ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  in.mask = nullptr;
  in.background_id = 43;
  auto other = picture(w, h, 10);
  in.background = other;
  ASSERT_TRUE(worked(card->process_frame(in, nv12, rgba)));
  EXPECT_EQ(card->background_uploads(), 4u);
  EXPECT_NE(nv12, first);
}

}  // namespace
