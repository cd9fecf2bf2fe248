// The row-wise kernels of the processor path give exactly the bytes (and mask
// values) of the formulas written out pixel by pixel.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "compose_reference.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask.hpp"

namespace {

using namespace bgeffect;

// A textured camera picture with a brighter, differently coloured "person" ellipse.
std::vector<uint8_t> scene(uint32_t w, uint32_t h, uint32_t seed, int shift = 0) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(compose::nv12_size(w, h));
  auto inside = [&](double x, double y) {
    double dx = (x - w * 0.5 - shift) / (w * 0.2), dy = (y - h * 0.6) / (h * 0.45);
    return dx * dx + dy * dy < 1.0;
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p[size_t(y) * w + x] = uint8_t(inside(x, y) ? 170 + rng() % 40 : (x * 3 + y * 5) / 8 % 120 + rng() % 30);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 2; ++k) {
      bool in = inside(2 * k, 2 * r);
      p[size_t(w) * h + size_t(r) * w + 2 * k] = uint8_t(in ? 100 + rng() % 8 : 120 + rng() % 20);
      p[size_t(w) * h + size_t(r) * w + 2 * k + 1] = uint8_t(in ? 170 + rng() % 8 : 125 + rng() % 20);
    }
  return p;
}

// A soft ellipse of a person at the network's size, moved by `shift` cells.
std::vector<float> person(uint32_t mw, uint32_t mh, float shift, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> m(size_t(mw) * mh);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) {
      float dx = (float(x) - mw * 0.5f - shift) / (mw * 0.2f), dy = (float(y) - mh * 0.6f) / (mh * 0.45f);
      float d = dx * dx + dy * dy;
      float v = d < 0.8f ? 1.0f : d < 1.2f ? (1.2f - d) / 0.4f : 0.0f;
      m[size_t(y) * mw + x] = std::clamp(v + noise(rng), 0.0f, 1.0f);
    }
  return m;
}

void expect_same_floats(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << what << " at " << i;
}

void expect_same_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(int(a[i]), int(b[i])) << what << " at " << i;
}

// Camera sizes that take each path: the final resampling (1280 x 720, and
// 700 x 394 where the working height differs), the working picture at camera
// size (640 x 480), and odd widths whose rows end in part-filled lanes.
struct Size {
  uint32_t w, h, mw, mh;
};
constexpr Size kSizes[] = {{1280, 720, 256, 144}, {700, 394, 256, 144}, {640, 480, 160, 120}, {118, 70, 37, 21}};

TEST(ComposeKernels, RefinementOverFramesEqualsTheFormulas) {
  Tuning t;
  for (const auto& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    compose::Mask fast;
    compose::Mask ref;
    // A first frame, a still one, then the person moving with a changed picture.
    for (int frame = 0; frame < 3; ++frame) {
      auto cam = scene(s.w, s.h, 5 + (frame == 2), frame == 2 ? int(s.w / 40) : 0);
      auto raw = person(s.mw, s.mh, frame == 2 ? 2.0f : 0.0f, 7 + frame);
      fast.update_guided(raw, s.mw, s.mh, cam, s.w, s.h, t);
      literal::ref_update_guided(ref, raw, s.mw, s.mh, cam, s.w, s.h, t);
      expect_same_floats(fast.prev, ref.prev, "stabilised mask");
      expect_same_floats(fast.fine, ref.fine, "refined working alpha");
      expect_same_bytes(fast.alpha, ref.alpha, "alpha");
    }
  }
}

TEST(ComposeKernels, BlurAndBlendEqualTheFormulas) {
  Tuning t;
  for (const auto& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    auto cam = scene(s.w, s.h, 3), other = scene(s.w, s.h, 9, int(s.w / 5));
    compose::Mask m;
    m.update_guided(person(s.mw, s.mh, 0, 1), s.mw, s.mh, cam, s.w, s.h, t);
    // Light and strong blur, and a strength whose radius the picture's size caps.
    for (float strength : {t.weichzeichnen_leicht, t.weichzeichnen_stark, 0.9f}) {
      compose::Blur blur;
      literal::RefBlur ref;
      std::vector<uint8_t> got, want;
      blur.background(cam, m.alpha, s.w, s.h, strength, got);
      ref.background(cam, m.alpha, s.w, s.h, strength, want);
      expect_same_bytes(got, want, "blurred background");
    }
    for (float wrap : {0.0f, t.lichtsaum_blur, 0.37f, 1.0f}) {
      std::vector<uint8_t> got, want;
      compose::blend(cam, other, m.alpha, s.w, s.h, wrap, got);
      literal::ref_blend(cam, other, m.alpha, s.w, s.h, wrap, want);
      expect_same_bytes(got, want, "blend");
    }
  }
  // Every alpha value against every pair of bytes at the fringe's strongest.
  std::vector<uint8_t> cam(compose::nv12_size(256, 2)), bg(cam.size()), alpha(512);
  for (size_t i = 0; i < cam.size(); ++i) cam[i] = uint8_t(i * 7), bg[i] = uint8_t(255 - i * 13);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = uint8_t(i);
  for (float wrap : {0.0f, 0.5f, 1.0f}) {
    std::vector<uint8_t> got, want;
    compose::blend(cam, bg, alpha, 256, 2, wrap, got);
    literal::ref_blend(cam, bg, alpha, 256, 2, wrap, want);
    expect_same_bytes(got, want, "blend of every alpha");
  }
}

}  // namespace
