/*
 * Checks the steps of a camera background effect one by one: reading settings from JSON, cropping
 * and mirroring NV12 pictures, building the model input, filtering the mask, shifting the alpha,
 * blurring and blending. Pictures are byte vectors with w * h luma bytes followed by
 * half-resolution U, V pairs, built by grey, coded or random_bytes. Expected values are worked out
 * by hand or come from slow, direct reference versions such as ref_view and ref_box. Mask carries
 * its state from one update to the next, so the order of calls inside its test is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/bgeffect/tuning.hpp"

namespace {

using namespace bgeffect;
using nlohmann::json;

// The whole buffer is first filled with the luma value, then everything from offset w * h on is
// overwritten with U, V pairs. The default 128 is neutral chroma, so the picture has no colour.
std::vector<uint8_t> grey(uint32_t w, uint32_t h, uint8_t y, uint8_t u = 128, uint8_t v = 128) {
  std::vector<uint8_t> p(compose::nv12_size(w, h), y);
  for (uint64_t i = uint64_t(w) * h; i < p.size(); i += 2) p[i] = u, p[i + 1] = v;
  return p;
}

// The fixed seed gives the same bytes on every run, so a failing pixel can be reproduced. The low
// 8 bits of each draw are kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(Tuning, ValuesRangesAndFallbacks) {
  // A default-built Tuning is the yardstick for the fallbacks: the first lambdas capture it by
  // reference and compare against its fields instead of repeating the numbers.
  Tuning d;
  // A value outside its range is replaced by the default, not clamped: fps 4 gives 30, and
  // alter.maximal accepts 40 but 41 gives 8. A von/bis pair is judged together after defaults are
  // filled in: von 0.5 alone stands against bis 0.68, while bewegung.von 0.1 lies above the
  // default bis 0.08, so both revert. A gap of 0.005 also reverts both. Among the spiegel cases,
  // the exact string "aus" switches it off; false and "AUS" do not.
  struct Case {
    const char* doc;
    std::function<bool(const Tuning&)> ok;
  } cases[] = {
      {"{}", [&](const Tuning& t) { return t.kante_von == d.kante_von && t.fps == 30 && t.spiegel; }},
      {"null", [&](const Tuning& t) { return t.weichzeichnen_stark == d.weichzeichnen_stark; }},
      {"[1,2]", [&](const Tuning& t) { return t.hysterese == d.hysterese; }},
      {R"({"kante":{"von":0.5,"bis":0.505}})", [](const Tuning& t) { return t.kante_von == 0.32f && t.kante_bis == 0.68f; }},
      {R"({"kante":{"von":0.5}})", [](const Tuning& t) { return t.kante_von == 0.5f && t.kante_bis == 0.68f; }},
      {R"({"kante":{"von":1.5}})", [](const Tuning& t) { return t.kante_von == 0.32f; }},
      {R"({"kante":0.5})", [](const Tuning& t) { return t.kante_von == 0.32f; }},
      {R"({"glaettung":{"bewegung":{"von":0.1}}})",
       [](const Tuning& t) { return t.bewegung_von == 0.025f && t.bewegung_bis == 0.08f; }},
      {R"({"glaettung":{"bewegung":{"von":0.01,"bis":0.3}}})",
       [](const Tuning& t) { return t.bewegung_von == 0.01f && t.bewegung_bis == 0.3f; }},
      {R"({"fps":4})", [](const Tuning& t) { return t.fps == 30; }},
      {R"({"fps":60})", [](const Tuning& t) { return t.fps == 60; }},
      {R"({"fps":29.9})", [](const Tuning& t) { return t.fps == 29; }},
      {R"({"fps":"25"})", [](const Tuning& t) { return t.fps == 30; }},
      {R"({"weichzeichnen":{"stark":0.0021}})", [](const Tuning& t) { return t.weichzeichnen_stark == 0.0021f; }},
      {R"({"weichzeichnen":{"stark":0.0019}})", [](const Tuning& t) { return t.weichzeichnen_stark == 0.0286f; }},
      {R"({"glaettung":{"anteil":0.94}})", [](const Tuning& t) { return t.glaettung_anteil == 0.94f; }},
      {R"({"glaettung":{"anteil":0.96}})", [](const Tuning& t) { return t.glaettung_anteil == 0.5f; }},
      {R"({"spiegel":"aus"})", [](const Tuning& t) { return !t.spiegel; }},
      {R"({"spiegel":false})", [](const Tuning& t) { return t.spiegel; }},
      {R"({"spiegel":"AUS"})", [](const Tuning& t) { return t.spiegel; }},
      {R"({"alter":{"maximal":40,"wachsen":-1,"verschieben":0}})",
       [](const Tuning& t) { return t.alter_maximal == 40.0f && t.alter_wachsen == 2.0f && t.alter_verschieben == 0.0f; }},
      {R"({"alter":{"maximal":41}})", [](const Tuning& t) { return t.alter_maximal == 8.0f; }},
      {R"({"lichtsaum":{"bild":1,"blur":-0.1}})", [](const Tuning& t) { return t.lichtsaum_bild == 1.0f && t.lichtsaum_blur == 0.22f; }},
  };
  // The document text is printed on failure, because the loop would otherwise not show which case
  // broke.
  for (auto& c : cases) EXPECT_TRUE(c.ok(Tuning::from_json(json::parse(c.doc)))) << c.doc;
}

// Luma of the picture is 3 * column + row, chroma U = pair column, V = chroma row.
std::vector<uint8_t> coded(uint32_t w, uint32_t h) {
  // Position-dependent bytes make a wrong offset or stride visible. At 48 x 12 the largest luma is
  // 3 * 47 + 11 = 152, so nothing wraps in uint8_t there.
  std::vector<uint8_t> p(compose::nv12_size(w, h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[y * w + x] = uint8_t(3 * x + y);
  // A chroma row holds w / 2 pairs of two bytes, so its stride is w, the same as for luma. Width
  // and height must be even for this layout.
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t k = 0; k < w / 2; ++k) p[w * h + r * w + 2 * k] = uint8_t(k), p[w * h + r * w + 2 * k + 1] = uint8_t(r);
  return p;
}

TEST(Crop, CutPositionAndAreaAverage) {
  // 48 x 12 to 16 x 12: cut 16 wide, margin 32; each target pixel is one source pixel.
  auto src = coded(48, 12);
  // The start column is the position times the margin, rounded down, with the position clamped to
  // 0..1: 0.5 * 32 = 16, while -3 gives 0 and 7 gives the full 32.
  for (auto [pos, x0] : {std::pair{0.5f, 16u}, std::pair{0.333f, 10u}, std::pair{-3.0f, 0u}, std::pair{7.0f, 32u}}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(compose::crop_to_aspect_nv12(src, 48, 12, 16, 12, pos, 0.5f, out)) << pos;
    // 16 * 18 is 16 * 12 luma bytes plus half as many again for chroma.
    ASSERT_EQ(out.size(), 16u * 18);
    for (uint32_t y = 0; y < 12; ++y)
      for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(out[y * 16 + x], uint8_t(3 * (x0 + x) + y)) << pos;
    // Chroma starts at the pair of the unrounded position (0.333 * 32 = 10.6 -> 10 -> pair 5).
    for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(out[16 * 12 + 2 * k], uint8_t(x0 / 2 + k)) << pos;
  }
  // Same aspect, half size: every target byte is the rounded-down mean of a 2 x 2 block.
  auto big = random_bytes(compose::nv12_size(20, 12), 5);
  std::vector<uint8_t> half;
  ASSERT_TRUE(compose::crop_to_aspect_nv12(big, 20, 12, 10, 6, 0.5f, 0.5f, half));
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      // The four bytes are added as integers, up to 1020, so the sum cannot wrap before the
      // division by 4 drops the remainder.
      uint32_t s = big[2 * y * 20 + 2 * x] + big[2 * y * 20 + 2 * x + 1] + big[(2 * y + 1) * 20 + 2 * x] +
                   big[(2 * y + 1) * 20 + 2 * x + 1];
      ASSERT_EQ(half[y * 10 + x], s / 4);
    }
  // Upscale to a wider target: cut 16 x 9 at the top (py 1 -> row 0), every source pixel repeated.
  auto small = coded(16, 12);
  std::vector<uint8_t> up;
  ASSERT_TRUE(compose::crop_to_aspect_nv12(small, 16, 12, 32, 18, 0.5f, 0.5f, up));
  // Integer division repeats source rows in pairs: y = 17 gives 9 * 17 / 18 = 8, the last row of
  // the cut.
  for (uint32_t y = 0; y < 18; ++y)
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(up[y * 32 + x], small[(9 * y / 18) * 16 + x / 2]);
  // Unusable sizes leave out untouched.
  std::vector<uint8_t> keep{1, 2, 3};
  // Three refusals: a target of 1 x 1, a source one row high, and a buffer of 100 bytes where 48 x
  // 12 needs 864. The caller sees false and can go on using its old buffer.
  EXPECT_FALSE(compose::crop_to_aspect_nv12(src, 48, 12, 1, 1, 0.5f, 0.5f, keep));
  EXPECT_FALSE(compose::crop_to_aspect_nv12(src, 48, 1, 16, 12, 0.5f, 0.5f, keep));
  EXPECT_FALSE(compose::crop_to_aspect_nv12(std::span(src).first(100), 48, 12, 16, 12, 0.5f, 0.5f, keep));
  EXPECT_EQ(keep, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ModelInput, ColoursAtPixelCentres) {
  auto cam = coded(8, 6);
  // Results are clamped to 0..1, so the -1 fill cannot pass for a written value.
  std::vector<float> out(8 * 6 * 3, -1.0f);
  compose::nv12_to_model_input(cam, 8, 6, out, 8, 6);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // Limited-range luma starts at 16. The float operations must keep the same order as in the
      // tested code, because the comparison below is exact and a different rounding would fail it.
      float yy = (float(cam[y * 8 + x]) - 16.0f) * 1.164f;
      float u = float(x / 2) - 128.0f, v = float(y / 2) - 128.0f;
      float r = std::clamp((v * 1.596f + yy) / 255.0f, 0.0f, 1.0f);
      float b = std::clamp((yy + u * 2.017f) / 255.0f, 0.0f, 1.0f);
      ASSERT_EQ(out[(y * 8 + x) * 3], r);
      ASSERT_EQ(out[(y * 8 + x) * 3 + 2], b);
    }
  // Neutral chroma makes all three channels equal, so one wanted value serves them all. 235 gives
  // 219 * 1.164 / 255, just under 1; 255 would give about 1.09 and is clamped.
  for (auto [y, want] : {std::pair{16, 0.0f}, std::pair{235, 219.0f * 1.164f / 255.0f}, std::pair{255, 1.0f}}) {
    auto g = grey(6, 4, uint8_t(y));
    std::vector<float> o(3 * 3 * 2);
    compose::nv12_to_model_input(g, 6, 4, o, 3, 2);
    for (float f : o) ASSERT_NEAR(f, want, 1e-5) << y;
  }
  // Ten bytes are too few for 8 x 6, which needs 72, so the output keeps its old content.
  std::vector<float> keep(12, 7.0f);
  compose::nv12_to_model_input(std::span(cam).first(10), 8, 6, keep, 2, 2);
  EXPECT_EQ(keep[0], 7.0f);
}

// Returns the largest alpha in a window around the shifted position, so the mask grows by the
// margins. With shift_x 5 and no margins, x = 10 reads column 5.
uint8_t ref_view(const std::vector<uint8_t>& a, uint32_t w, uint32_t h, const MotionMargins& m, int x, int y) {
  auto cl = [](int v, int n) { return std::clamp(v, 0, n - 1); };
  uint8_t best = 0;
  // The window reaches margin_down rows upwards, because alpha found there must spread down to
  // this pixel; margin_right looks left for the same reason.
  for (int s = y - int(m.margin_down); s <= y + int(m.margin_up); ++s) {
    // Rows are clamped before and after the shift, columns once after it. The order matters at the
    // border: with h = 23, s = 23 and shift_y = 3 the row is 22 - 3 = 19, not 20.
    int r = cl(cl(s, int(h)) - m.shift_y, int(h));
    for (int t = x - m.shift_x - int(m.margin_right); t <= x - m.shift_x + int(m.margin_left); ++t)
      best = std::max(best, a[r * w + cl(t, int(w))]);
  }
  return best;
}

TEST(AlphaView, ShiftAndWidenAgainstBruteForce) {
  uint32_t w = 37, h = 23;
  auto a = random_bytes(w * h, 9);
  // Besides plain shifts, the table has margins and shifts larger than the 37 x 23 picture (40,
  // -50), where the whole window is clamped to the border.
  MotionMargins table[] = {{}, {5, 0, 0, 0, 0, 0}, {-3, 2, 1, 0, 0, 0}, {0, -4, 2, 3, 1, 2},
                           {2, 1, 40, 35, 0, 0}, {0, 0, 0, 0, 30, 6}, {-50, 40, 3, 3, 3, 3}};
  // One scratch object serves all calls, so leftovers from an earlier set of margins must not show
  // up in a later result.
  compose::ViewScratch sc;
  for (const auto& m : table) {
    std::vector<uint8_t> out;
    compose::alpha_view(a, w, h, m, nullptr, sc, out);
    ASSERT_EQ(out.size(), a.size());
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(out[y * w + x], ref_view(a, w, h, m, int(x), int(y)))
            << m.shift_x << "," << m.shift_y << " at " << x << "," << y;
  }
  // Change map: nothing changed gives the unshifted alpha, all changed the view unchanged.
  MotionMargins m{4, 1, 2, 2, 1, 1};
  std::vector<uint8_t> view, gated;
  compose::alpha_view(a, w, h, m, nullptr, sc, view);
  // Rounding up keeps a cell for the partial blocks at the right and bottom edge: 37 x 23 pixels
  // need 5 x 3 cells.
  uint32_t cw = (w + 7) / 8, ch = (h + 7) / 8;
  for (uint8_t fill : {uint8_t(0), uint8_t(255)}) {
    std::vector<uint8_t> map(cw * ch, fill);
    ChangeMap cm{map, cw, ch, 8};
    compose::alpha_view(a, w, h, m, &cm, sc, gated);
    EXPECT_EQ(gated, fill ? view : a);
  }
  // Half-changed cells mix the two by the integer weight (s = 32896 -> 129).
  std::vector<uint8_t> map(cw * ch, 128);
  ChangeMap cm{map, cw, ch, 8};
  compose::alpha_view(a, w, h, m, &cm, sc, gated);
  // The weights 127 and 129 add up to 256 and the 128 rounds: alpha 100 and view 200 give 38628 /
  // 256 = 150.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(gated[i], (127 * a[i] + 129 * view[i] + 128) / 256);
  // A map too small for its size is not used.
  ChangeMap small{std::span(map).first(2), cw, ch, 8};
  compose::alpha_view(a, w, h, m, &small, sc, gated);
  EXPECT_EQ(gated, view);
  // Cell centres lie half a cell in, so pixel 3 falls before the first centre and gets no mixing.
  // Pixel 12 is at (12 + 0.5) / 8 - 0.5 = 17 / 16, cell 1 plus one sixteenth. Pixel 100 lies past
  // the end and is held at the last index, 4.
  EXPECT_EQ(compose::change_axis(3, 8, 5).f, 0u);
  EXPECT_EQ(compose::change_axis(12, 8, 5).i0, 1u);
  EXPECT_EQ(compose::change_axis(12, 8, 5).f, 1u);   // v = 17: 17 mod 16 = 1 -> 1
  EXPECT_EQ(compose::change_axis(100, 8, 5).i1, 4u);
}

TEST(Blend, IntegerFormulaAndFringe) {
  uint32_t w = 4, h = 2;
  auto cam = grey(w, h, 200, 100, 150), bg = grey(w, h, 40, 60, 90);
  // Left pair fully opaque, right pair transparent except for one pixel at 128, so each half of
  // the picture tests a different case.
  std::vector<uint8_t> alpha{255, 255, 0, 0, 255, 255, 0, 128};
  std::vector<uint8_t> out;
  compose::blend(cam, bg, alpha, w, h, 0.0f, out);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[2], 40);
  // Adding 127 before dividing by 255 rounds to nearest: 30807 / 255 gives 120.
  EXPECT_EQ(out[7], (200 * 128 + 40 * 127 + 127) / 255);
  // Chroma alpha of the right pair: (0 + 0 + 0 + 128 + 2) / 4 = 32.
  EXPECT_EQ(out[8], 100);
  // Chroma starts at byte 8, so 10 and 11 are U and V of the right pair. U is 16707 / 255 = 65 and
  // V is 24997 / 255 = 98.
  EXPECT_EQ(out[10], (60 * 223 + 100 * 32 + 127) / 255);
  EXPECT_EQ(out[11], (90 * 223 + 150 * 32 + 127) / 255);
  // Full fringe at mid alpha: the background's light replaces the pixel.
  compose::blend(cam, bg, alpha, w, h, 1.0f, out);
  EXPECT_EQ(out[7], 40);
  // An opaque pixel keeps the camera value even at full fringe; the replacement acts on the partly
  // covered one.
  EXPECT_EQ(out[0], 200);
  // A background of the wrong size: the camera picture, unchanged.
  compose::blend(cam, std::span(bg).first(5), alpha, w, h, 0.2f, out);
  EXPECT_EQ(out, cam);
}

TEST(Mirror, FlipsLumaAndKeepsPairOrder) {
  auto src = coded(6, 4);
  std::vector<uint8_t> once, twice;
  compose::mirror_nv12(src, 6, 4, once);
  EXPECT_EQ(once[0], src[5]);
  // Chroma has to move in whole pairs. Reversing single bytes would swap U and V and change the
  // colours.
  EXPECT_EQ(once[6 * 4 + 0], src[6 * 4 + 4]);  // U of the last pair first
  EXPECT_EQ(once[6 * 4 + 1], src[6 * 4 + 5]);
  // Mirroring twice must restore every byte, which also covers the positions not checked singly
  // above.
  compose::mirror_nv12(once, 6, 4, twice);
  EXPECT_EQ(twice, src);
}

// Direct weighted box blur in double precision, three rounds per axis.
std::vector<double> ref_box(std::vector<double> p, int bw, int bh, int J) {
  // The horizontal pass writes to t and the vertical pass reads from it, so no sum mixes old and
  // new values. Clamped indices repeat the border cell, which keeps the divisor at 2 * J + 1
  // everywhere.
  std::vector<double> t(p.size());
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) {
        double s = 0;
        for (int k = -J; k <= J; ++k) s += p[y * bw + std::clamp(x + k, 0, bw - 1)];
        t[y * bw + x] = s / (2 * J + 1);
      }
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) {
        double s = 0;
        for (int k = -J; k <= J; ++k) s += t[std::clamp(y + k, 0, bh - 1) * bw + x];
        p[y * bw + x] = s / (2 * J + 1);
      }
  }
  return p;
}

TEST(Blur, WeightedByBackgroundAgainstReference) {
  // The blur is computed on a grid of 4 x 4 pixel blocks, here 12 x 8. The person's rectangle lies
  // on block borders, so each block is either all person or all background.
  uint32_t w = 48, h = 32, bw = 12, bh = 8;
  auto cam = random_bytes(compose::nv12_size(w, h), 3);
  std::vector<uint8_t> alpha(w * h, 0);
  // A bright person in the middle that must not bleed into the background.
  for (uint32_t y = 8; y < 24; ++y)
    for (uint32_t x = 16; x < 32; ++x) cam[y * w + x] = 250, alpha[y * w + x] = 255;
  compose::Blur blur;
  std::vector<uint8_t> out;
  // 0.05 * 12 columns gives 0.6, and 4 * 0.6 * 0.6 + 1 is the 2.44 under the root. A box 2 wide
  // rounds down to radius 1, the value passed to ref_box.
  float strength = 0.05f;  // I = 0.6, k = round(sqrt(2.44)) = 2, J = 1
  blur.background(cam, alpha, w, h, strength, out);
  ASSERT_EQ(out.size(), cam.size());
  std::vector<double> L(bw * bh), W(bw * bh);
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      double A = 0, S = 0;
      for (uint32_t y = 4 * by; y < 4 * by + 4; ++y)
        for (uint32_t x = 4 * bx; x < 4 * bx + 4; ++x) A += alpha[y * w + x], S += cam[y * w + x];
      // 4080 is 16 * 255, the alpha sum of a fully covered block. The weight falls with the square
      // of the background share, so half coverage counts 0.25. The floor 0.002 keeps the later
      // division defined where there is no background at all.
      double g = std::max(std::pow(1 - A / 4080, 2), 0.002);
      // Luma is stored already multiplied by its weight; blurring L and W alike and dividing
      // afterwards gives a weighted mean.
      L[by * bw + bx] = S / 16 * g, W[by * bw + bx] = g;
    }
  L = ref_box(L, bw, bh, 1), W = ref_box(W, bw, bh, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Splits a grid position into two neighbours and a fraction. Pixel 6 is at 6.5 / 4 - 0.5 =
      // 1.125, so cells 1 and 2 with fraction 0.125; at the borders both neighbours are the same
      // cell.
      auto tap = [](double p, int n, int& a, int& b, double& f) {
        p = std::clamp(p, 0.0, double(n - 1));
        a = int(p), b = std::min(a + 1, n - 1), f = p - a;
      };
      int x0, x1, y0, y1;
      double ax, ay;
      tap((x + 0.5) / 4 - 0.5, bw, x0, x1, ax);
      tap((y + 0.5) / 4 - 0.5, bh, y0, y1, ay);
      auto bil = [&](const std::vector<double>& P) {
        return (P[y1 * bw + x1] * ax + P[y1 * bw + x0] * (1 - ax)) * ay +
               (P[y0 * bw + x1] * ax + P[y0 * bw + x0] * (1 - ax)) * (1 - ay);
      };
      double want = std::clamp(bil(L) / std::max(bil(W), 0.0001), 0.0, 255.0);
      // One grey level of tolerance covers rounding to bytes and the double precision of the
      // reference.
      ASSERT_LE(std::abs(double(out[y * w + x]) - want), 1.0) << x << "," << y;
    }
  // Beside the person the blurred background stays far from the person's brightness.
  EXPECT_LT(out[16 * w + 12], 180);
  // All person: every weight is the floor and the result is still a defined picture.
  std::vector<uint8_t> all(w * h, 255), flat = grey(w, h, 77);
  blur.background(flat, all, w, h, 0.2f, out);
  // With equal weights everywhere the floor cancels out: 77 * 0.002 / 0.002 is 77 again.
  for (uint32_t i = 0; i < w * h; ++i) ASSERT_NEAR(out[i], 77, 1);
  // Too small a picture: the output is only resized.
  std::vector<uint8_t> tiny{9};
  blur.background(grey(6, 6, 50), std::vector<uint8_t>(36, 0), 6, 6, 0.02f, tiny);
  EXPECT_EQ(tiny.size(), 54u);
  // The old first byte survives and the bytes added by the resize are zero, so nothing was drawn.
  EXPECT_EQ(tiny[0], 9);
  EXPECT_EQ(tiny[1], 0);
}

TEST(Mask, StabiliseAndRefine) {
  Tuning t;
  uint32_t w = 64, h = 48, mw = 16, mh = 12;
  auto cam = grey(w, h, 120);
  compose::Mask m;
  std::vector<float> ones(mw * mh, 1.0f), half(mw * mh, 0.5f);
  m.update_guided(ones, mw, mh, cam, w, h, t);
  // The second update has a previous state to work with; a constant mask must stay exactly at 1
  // through the filter.
  m.update_guided(ones, mw, mh, cam, w, h, t);
  for (float p : m.prev) ASSERT_EQ(p, 1.0f);
  for (uint8_t a : m.alpha) ASSERT_EQ(a, 255);
  compose::Mask first;
  first.update_guided(half, mw, mh, cam, w, h, t);
  ASSERT_EQ(first.alpha.size(), w * h);
  // 0.5 * 255 is 127.5 and comes out as 128.
  for (uint8_t a : first.alpha) ASSERT_EQ(a, 128);
  // Still picture, flickering mask: a step of Q towards it plus the bias to the last decision.
  std::vector<float> low(mw * mh, 0.3f);
  m.update_guided(low, mw, mh, cam, w, h, t);
  // The factor in brackets is 0.4 * 0.6 + 0.4 = 0.64, so the mask moves 0.64 * glaettung_ruhe of
  // the way from 1.0 to 0.3.
  float Q = (std::fabs(0.6f - 1.0f) * 0.6f + 0.4f) * t.glaettung_ruhe;
  float stab = (0.3f - 1.0f) * Q + 1.0f;
  EXPECT_FLOAT_EQ(m.stab[0], stab);
  // stab holds the filtered value without the bias, prev holds it with hysterese added and capped
  // at 1.
  EXPECT_FLOAT_EQ(m.prev[0], std::min(1.0f, stab + t.hysterese));
  // A large colour change: the raw value is taken unchanged, no bias.
  auto moved = grey(w, h, 230);
  // The camera luma jumps from 120 to 230 since the last update, so the history is dropped for
  // these cells.
  m.update_guided(low, mw, mh, moved, w, h, t);
  EXPECT_FLOAT_EQ(m.prev[0], 0.3f);
  // A new mask size starts over.
  std::vector<float> other(8 * 6, 0.9f);
  m.update_guided(other, 8, 6, moved, w, h, t);
  EXPECT_EQ(m.prev, other);
  // No camera picture: the plain temporal filter.
  compose::Mask plain;
  plain.update_guided(half, mw, mh, {}, w, h, t);
  std::vector<float> near(mw * mh, 0.55f), far(mw * mh, 0.9f);
  plain.update_guided(near, mw, mh, {}, w, h, t);
  // The small step of 0.05 is halved, giving 0.525. The next step, to 0.9, is 0.375 and is taken
  // whole.
  EXPECT_FLOAT_EQ(plain.prev[0], 0.5f + 0.5f * 0.05f);
  plain.update_guided(far, mw, mh, {}, w, h, t);
  EXPECT_FLOAT_EQ(plain.prev[0], 0.9f);
  // Even without a camera picture the alpha has the full picture size, not the mask size.
  EXPECT_EQ(plain.alpha.size(), w * h);
}

TEST(Mask, EdgeFollowsThePicture) {
  // The coarse mask says person on the left 6 of 16 cells; the camera's edge is at column 26 of 64.
  Tuning t;
  // A mask cell covers 4 x 4 pixels, so the mask's own edge is at column 24, two pixels left of
  // the camera's.
  uint32_t w = 64, h = 48, mw = 16, mh = 12;
  auto cam = grey(w, h, 40);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < 26; ++x) cam[y * w + x] = 220;
  std::vector<float> raw(mw * mh);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) raw[y * mw + x] = x < 6 ? 1.0f : 0.0f;
  compose::Mask m;
  m.update_guided(raw, mw, mh, cam, w, h, t);
  uint32_t y = 24;
  // Plain upsampling would be mid-grey around column 24; the guided edge keeps the camera's sides apart.
  EXPECT_GE(m.alpha[y * w + 25], 200);
  EXPECT_LE(m.alpha[y * w + 27], 60);
  // Far from the edge the alpha must reach exactly 255 and 0, with no haze left by the refinement.
  EXPECT_EQ(m.alpha[y * w + 2], 255);
  EXPECT_EQ(m.alpha[y * w + 60], 0);
}

TEST(ResizeBilinear, HalfPixelCentres) {
  std::vector<float> src{0, 1, 2, 3}, dst(8);
  // The height stays 2, so rows are not mixed and the second output row is the first plus 2.
  compose::resize_bilinear(src, 2, 2, dst, 4, 2);
  // Columns at -0.25 (clamped to 0), 0.25, 0.75, 1.25 (clamped to 1).
  std::vector<float> want{0, 0.25f, 0.75f, 1, 2, 2.25f, 2.75f, 3};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(dst[i], want[i]);
}

}  // namespace
