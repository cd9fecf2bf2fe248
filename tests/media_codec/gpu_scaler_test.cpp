/*
 * Runs GpuFrames against a fake device, so scaling, caching and failure handling can be checked
 * without a graphics card. A request finds or builds a processor for its sizes and format and has
 * it draw the source; the result is then either read back into memory or copied into a texture for
 * an encoder. The fake counts what is built and can fail at each of these steps. The first such
 * failure turns the object off for good, which is why the failure test makes a new one for every
 * case.
 */
#include "media/codec/gpu_scaler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace {

using capture::GpuFrames;
using capture::Region;
using capture::SourceRect;

struct FakeTexture : capture::GpuTexture {
  explicit FakeTexture(int i) : id(i) {}
  // Tells textures apart: those made for the encoder count up from 0, and the fixture's source
  // picture is 100.
  int id;
};

// A stand-in card: records what is asked of it and fails where a test says so.
struct FakeDevice : capture::VideoDevice {
  int processors_made = 0, textures_made = 0;
  // A text placed in one of these makes the matching step fail with that text as its error.
  std::string fail_create, fail_blt, fail_map, fail_copy, fail_texture;
  std::optional<SourceRect> last_src;
  bool last_src_set = false;
  std::vector<int> copies_into;

  struct Proc : capture::VideoProcessor {
    // The failure texts are read through this pointer on each call, so a test can break a
    // processor that was already built. The device has to outlive it.
    FakeDevice* dev;
    uint32_t w, h;
    bool nv12;
    Proc(FakeDevice* d, uint32_t ow, uint32_t oh, bool n) : dev(d), w(ow), h(oh), nv12(n) {}
    Status blt(capture::GpuTexture&, std::optional<SourceRect> src) override {
      if (!dev->fail_blt.empty()) return base::fail(dev->fail_blt);
      dev->last_src = src;
      dev->last_src_set = true;
      return base::ok();
    }
    Status read_output(const std::function<void(const uint8_t*, size_t)>& read) override {
      if (!dev->fail_map.empty()) return base::fail(dev->fail_map);
      // Rows padded to a pitch; pixel bytes tell their row and position.
      const size_t pitch = (nv12 ? w : w * 4) + 32;
      // Padding keeps the value 0xee, so it shows up if the reader copies it along with the
      // pixels.
      std::vector<uint8_t> m(pitch * (nv12 ? h + h / 2 : h), 0xee);
      for (size_t y = 0; y < (nv12 ? h + h / 2 : h); ++y)
        for (size_t x = 0; x < (nv12 ? w : w * 4); ++x) m[y * pitch + x] = uint8_t(y * 7 + x);
      // The buffer lives only until this function returns, so the callback has to copy what it
      // needs.
      read(m.data(), pitch);
      return base::ok();
    }
    Status copy_output(capture::GpuTexture& dst) override {
      if (!dev->fail_copy.empty()) return base::fail(dev->fail_copy);
      // The cast relies on the target coming from make_encoder_texture below, which creates
      // nothing but FakeTexture.
      dev->copies_into.push_back(static_cast<FakeTexture&>(dst).id);
      return base::ok();
    }
  };

  Result<std::unique_ptr<capture::VideoProcessor>> create_processor(uint32_t, uint32_t, uint32_t ow, uint32_t oh,
                                                                    bool nv12) override {
    if (!fail_create.empty()) return base::fail(fail_create);
    ++processors_made;
    return std::make_unique<Proc>(this, ow, oh, nv12);
  }
  Result<capture::TextureRef> make_encoder_texture(uint32_t, uint32_t) override {
    if (!fail_texture.empty()) return base::fail(fail_texture);
    return std::make_shared<FakeTexture>(textures_made++);
  }
};

struct Gpu : ::testing::Test {
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::vector<std::string> log;
  // Declared after dev and log because members are built in this order: dev must exist when it is
  // passed in, and the callback writes to log.
  GpuFrames frames{dev, [this](std::string_view t) { log.emplace_back(t); }};
  FakeTexture copy{100};
};

TEST_F(Gpu, FirstCallBuildsAndLogsOnceThenReuses) {
  EXPECT_FALSE(frames.has_gpu_frames());
  auto nv = frames.scaled_frame(&copy, 1920, 1080, 1280, 720, true);
  ASSERT_TRUE(nv);
  // NV12 takes one and a half bytes a pixel: 1280 * 720 * 3 / 2 = 1,382,400.
  EXPECT_EQ(nv->size(), 1382400u);
  EXPECT_EQ(log, (std::vector<std::string>{"gpu scaler 1920x1080 -> 1280x720 (NV12)"}));
  EXPECT_TRUE(frames.has_gpu_frames());
  ASSERT_TRUE(frames.scaled_frame(&copy, 1920, 1080, 1280, 720, true));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(dev->processors_made, 1);
  // Rows come out without the pitch: luma row 1 starts with its own first byte,
  // the chroma plane with the mapped row h.
  EXPECT_EQ((*nv)[1280], uint8_t(7));
  EXPECT_EQ((*nv)[1280 * 720], uint8_t(720 * 7));
}

TEST_F(Gpu, RgbReadBackSwapsBgraAndDropsAlpha) {
  auto rgb = frames.scaled_frame(&copy, 8, 8, 4, 2, false);
  ASSERT_TRUE(rgb);
  ASSERT_EQ(rgb->size(), 4u * 2 * 3);
  // The first mapped row counts 0, 1, 2, 3, 4 and so on. Read as BGRA, its first two pixels give
  // 2, 1, 0 and 6, 5, 4, with bytes 3 and 7 dropped as alpha.
  EXPECT_EQ((std::vector<uint8_t>(rgb->begin(), rgb->begin() + 6)), (std::vector<uint8_t>{2, 1, 0, 6, 5, 4}));
  EXPECT_EQ((*rgb)[12], uint8_t(7 + 2));  // row 1, first pixel's R
}

TEST_F(Gpu, AlternatingSizesSwapThroughTheCacheOfFour) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(frames.scaled_frame(&copy, 1920, 1080, 1280, 720, false));
    ASSERT_TRUE(frames.scaled_frame(&copy, 1920, 1080, 640, 360, false));
  }
  EXPECT_EQ(dev->processors_made, 2);
  EXPECT_EQ(log.size(), 2u);
  // The processor in use sits in its own slot and is not counted; only the other size is in the
  // cache.
  EXPECT_EQ(frames.cached(), 1u);
  // Six sizes: the slot holds one, the cache four; the oldest is dropped and rebuilt.
  for (uint32_t w : {100u, 200u, 300u, 400u, 500u, 600u}) frames.scaled_frame(&copy, 1920, 1080, w, 100, false);
  EXPECT_EQ(frames.cached(), 4u);
  const int made = dev->processors_made;
  // At this point 600 is in the slot and 200 to 500 are in the cache. Asking for 300 swaps the
  // two, so nothing is built.
  frames.scaled_frame(&copy, 1920, 1080, 300, 100, false);  // still cached
  EXPECT_EQ(dev->processors_made, made);
  frames.scaled_frame(&copy, 1920, 1080, 1280, 720, false);  // dropped long ago
  EXPECT_EQ(dev->processors_made, made + 1);
  // A capture size change asks for another scaler too.
  frames.scaled_frame(&copy, 1280, 1024, 1280, 720, false);
  EXPECT_EQ(dev->processors_made, made + 2);
}

TEST_F(Gpu, EncoderTexturesAreHandedOutInTurn) {
  std::vector<capture::TextureRef> got;
  // Three textures are used in rotation. The fourth call writes into the first again, so a
  // reference kept from three calls earlier then shows the new picture.
  for (int i = 0; i < 4; ++i) got.push_back(frames.gpu_texture(&copy, 1920, 1080, 1280, 720));
  EXPECT_EQ(dev->textures_made, 3);
  EXPECT_EQ(dev->copies_into, (std::vector<int>{0, 1, 2, 0}));
  EXPECT_EQ(got[0], got[3]);
  EXPECT_NE(got[0], got[1]);
  EXPECT_FALSE(dev->last_src);  // whole picture
}

TEST_F(Gpu, SourceRectangles) {
  // A region gives x, y, width and height as fractions of the input, the result left, top, right
  // and bottom in pixels. None means the whole picture, which includes a region that misses it by
  // less than a pixel (0.0005 * 1920 = 0.96). An empty region still yields 2 x 2 pixels, and one
  // beyond the edge is pulled back so that 2 pixels remain: 1918 to 1920.
  struct Case { Region r; uint32_t w, h; std::optional<SourceRect> want; } cases[] = {
      {{0, 0, 1, 1}, 1920, 1080, std::nullopt},
      {{0.0005f, 0, 0.9995f, 1}, 1920, 1080, std::nullopt},
      {{0.5f, 0.5f, 0, 0}, 1920, 1080, SourceRect{960, 540, 962, 542}},
      {{0.25f, 0, 0.5f, 0.5f}, 1920, 1080, SourceRect{480, 0, 1440, 540}},
      {{1.5f, -1, 3, 0.5f}, 1920, 1080, SourceRect{1918, 0, 1920, 540}},
      {{0.9f, 0.9f, 0.5f, 0.5f}, 2, 2, SourceRect{0, 0, 2, 2}},
      // No 2 x 2 part exists: the whole input rather than an underflowing clamp.
      {{0.5f, 0.5f, 0.1f, 0.1f}, 1, 1080, std::nullopt},
      {{0.5f, 0.5f, 0.1f, 0.1f}, 1920, 1, std::nullopt},
      {{0.5f, 0.5f, 0.1f, 0.1f}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::source_rect(c.r, c.w, c.h), c.want) << c.r.x << "," << c.r.y << " on " << c.w << "x" << c.h;
  // Comparisons with NaN are false, so a plain clamp could let it through to the integer
  // conversion. The expected left edge is 0.
  auto nan = capture::source_rect({std::nanf(""), 0.5f, 0.1f, 0.1f}, 100, 100);
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->left, 0u);

  // The same rules seen from the device: scaled_region has to hand the computed rectangle to blt,
  // or none when the input is too small for a 2 x 2 part.
  ASSERT_TRUE(frames.scaled_region(&copy, 1920, 1080, 64, 64, false, {0.5f, 0.5f, 0, 0}));
  EXPECT_EQ(dev->last_src, (SourceRect{960, 540, 962, 542}));
  ASSERT_TRUE(frames.scaled_region(&copy, 1, 1, 64, 64, false, {0.5f, 0.5f, 0.2f, 0.2f}));
  EXPECT_FALSE(dev->last_src);
}

TEST_F(Gpu, FirstFailureSwitchesGpuFramesOffForGood) {
  // The member pointer selects which step fails, and texture selects the call that reaches it,
  // since copying and texture creation happen only in gpu_texture.
  struct Case { const char* name; std::string FakeDevice::*knob; bool texture; const char* line; } cases[] = {
      {"build", &FakeDevice::fail_create, false, "gpu scaler aus: CreateVideoProcessor: E_FAIL"},
      {"blt", &FakeDevice::fail_blt, false, "gpu scale fehlgeschlagen: CreateVideoProcessor: E_FAIL"},
      {"map", &FakeDevice::fail_map, false, "gpu scale fehlgeschlagen: CreateVideoProcessor: E_FAIL"},
      {"copy", &FakeDevice::fail_copy, true, "gpu frame fehlgeschlagen: CreateVideoProcessor: E_FAIL"},
      {"texture", &FakeDevice::fail_texture, true, "gpu frame fehlgeschlagen: CreateVideoProcessor: E_FAIL"},
  };
  for (const auto& c : cases) {
    // Hides the fixture's device so that each case starts with one that works.
    auto dev = std::make_shared<FakeDevice>();
    std::vector<std::string> lines;
    GpuFrames f(dev, [&](std::string_view t) { lines.emplace_back(t); });
    ASSERT_TRUE(f.scaled_frame(&copy, 64, 64, 32, 32, false)) << c.name;  // a working scaler first
    (*dev).*c.knob = "CreateVideoProcessor: E_FAIL";
    // The other branch asks for 16 x 16, a size not built yet, so a failing creation is really
    // reached instead of being hidden by the processor from the call above.
    if (c.texture)
      EXPECT_FALSE(f.gpu_texture(&copy, 64, 64, 32, 32)) << c.name;
    else
      EXPECT_FALSE(f.scaled_frame(&copy, 64, 64, 16, 16, c.knob == &FakeDevice::fail_create ? true : false)) << c.name;
    EXPECT_EQ(lines.back(), c.line) << c.name;
    EXPECT_FALSE(f.has_gpu_frames()) << c.name;
    EXPECT_FALSE(f.gpu_allowed()) << c.name;
    // From here the device works again, yet both calls must keep answering none and add no further
    // log line.
    const size_t n = lines.size();
    (*dev).*c.knob = "";
    EXPECT_FALSE(f.scaled_frame(&copy, 64, 64, 32, 32, false)) << c.name;
    EXPECT_FALSE(f.gpu_texture(&copy, 64, 64, 32, 32)) << c.name;
    EXPECT_EQ(lines.size(), n) << c.name;
  }
}

TEST_F(Gpu, NoDeviceOrNoPictureAnswersNoneSilently) {
  GpuFrames none(nullptr, [this](std::string_view t) { log.emplace_back(t); });
  EXPECT_FALSE(none.scaled_frame(&copy, 64, 64, 32, 32, false));
  EXPECT_FALSE(none.gpu_texture(&copy, 64, 64, 32, 32));
  EXPECT_FALSE(none.has_gpu_frames());
  EXPECT_FALSE(frames.scaled_frame(nullptr, 64, 64, 32, 32, false));
  EXPECT_FALSE(frames.scaled_frame(&copy, 64, 64, 0, 32, false));
  EXPECT_TRUE(log.empty());
  // A missing picture or a zero size is not a device failure, so the object stays usable. Only
  // forbid() below turns it off.
  EXPECT_TRUE(frames.gpu_allowed());
  frames.forbid();
  EXPECT_FALSE(frames.scaled_frame(&copy, 64, 64, 32, 32, false));
}

}  // namespace
