// The windowed-sinc converter: output counts, the unit row, step changes, trimmed
// history, and its pass band and stop band on sines.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "media/audio/resampler.hpp"

using meetaudio_dsp::Resampler;

namespace {

// Residual power of x against the best-fitting sine of frequency f (Hz at 48 kHz), in dB
// below the signal: gain and delay of the pass band do not count.
double sine_snr_db(std::span<const float> x, double f) {
  const double w = 2 * std::numbers::pi * f / 48000;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sig = 0, err = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double fit = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
    sig += fit * fit;
    err += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(sig / std::max(err, 1e-30));
}

std::vector<float> resample_sine(uint32_t rate, double f, double amplitude = 0.5) {
  Resampler r(rate, 0.97 * std::min(48000.0 / rate, 1.0));
  std::vector<float> out, in(rate / 10);
  size_t at = 0;
  for (int call = 0; call < 10; ++call) {
    for (auto& s : in) s = float(amplitude * std::sin(2 * std::numbers::pi * f * double(at++) / rate));
    r.process(in, out);
  }
  // Skip the filter's start.
  return std::vector<float>(out.begin() + 200, out.end());
}

}  // namespace

TEST(Resampler, OutputCountsOnTheFirstAndLaterCalls) {
  struct Case {
    uint32_t rate;
    size_t chunk, first;
  } cases[] = {{48000, 480, 465}, {16000, 160, 435}, {44100, 441, 464}};
  for (auto c : cases) {
    Resampler r(c.rate, 0.97);
    std::vector<float> in(c.chunk, 0.1f), out;
    r.process(in, out);
    EXPECT_EQ(out.size(), c.first) << c.rate;
    size_t total = out.size();
    for (int i = 0; i < 99; ++i) {
      out.clear();
      r.process(in, out);
      EXPECT_NEAR(double(out.size()), 480.0, 1.0) << c.rate << " call " << i;
      total += out.size();
    }
    // 100 calls of 10 ms: one second of output, less the start.
    EXPECT_NEAR(double(total), 48000.0 - (480 - c.first), 1.0) << c.rate;
  }
}

TEST(Resampler, UnitRowPassesTheInputWithOneLeadingZero) {
  Resampler r(48000, 1.0);
  auto row = r.row(0);
  for (int j = 0; j < 32; ++j) EXPECT_NEAR(row[size_t(j)], j == 15 ? 1.0f : 0.0f, 1e-6f) << j;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> in(2000), out;
  for (auto& s : in) s = u(rng);
  r.process(std::span(in).first(480), out);
  r.process(std::span(in).subspan(480), out);
  ASSERT_GE(out.size(), 1900u);
  EXPECT_NEAR(out[0], 0.0f, 1e-6f);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i - 1], 1e-5f) << i;
  // Every row has unit gain at 0 Hz.
  for (int i = 0; i <= 256; i += 17) {
    double sum = 0;
    for (float v : r.row(i)) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-6) << i;
  }
}

TEST(Resampler, ChangedStepTakesEffectAtTheNextOutputAndHistoryStaysShort) {
  // 2000 outputs at step 1.0005 consume 2001 inputs: a ramp shows where each output sits.
  Resampler r(48000, 1.0);
  std::vector<float> ramp(4000), out;
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) * 1e-3f;
  r.process(std::span(ramp).first(500), out);
  const size_t before = out.size();
  const float last = out.back();
  r.step = 1.0005;
  size_t fed = 500;
  while (out.size() < before + 2000) {
    r.process(std::span(ramp).subspan(fed, 1), out);
    ++fed;
    ASSERT_LE(r.history_size(), 96u);
  }
  ASSERT_EQ(out.size(), before + 2000);
  // The first output after the change is already 1.0005 inputs on.
  EXPECT_NEAR(out[before] - last, 1.0005e-3f, 2e-6f);
  EXPECT_NEAR(out.back() - last, 2001e-3f, 2e-4f);

  std::mt19937 rng(5);
  std::uniform_int_distribution<size_t> len(0, 700);
  for (uint32_t rate : {16000u, 44100u, 96000u}) {
    Resampler s(rate, 0.97);
    std::vector<float> in(700, 0.25f), o;
    for (int i = 0; i < 200; ++i) {
      s.process(std::span(in).first(len(rng)), o);
      ASSERT_LE(s.history_size(), 96u) << rate;
    }
  }
  Resampler e(48000, 1.0);
  std::vector<float> none, o;
  e.process(none, o);
  EXPECT_TRUE(o.empty());
}

TEST(Resampler, PassBandIsCleanAndTheStopBandDoesNotAlias) {
  // Tones up to 70 % of the lower Nyquist frequency come out as clean sines.
  for (uint32_t rate : {16000u, 44100u, 96000u}) {
    const double top = 0.7 * std::min(rate, 48000u) / 2;
    for (double f : {100.0, 1000.0, top}) {
      auto out = resample_sine(rate, f);
      EXPECT_GT(sine_snr_db(out, f), 85.0) << rate << " Hz input, tone " << f;
    }
  }
  // 96 kHz in: tones above the output's Nyquist frequency would fold back into the
  // voice band; the filter keeps them far down.
  // (Up to about 33 kHz lies the filter's transition band.)
  for (double f : {34000.0, 40000.0, 46000.0}) {
    auto folded = resample_sine(96000, f);
    double p = 0;
    for (float v : folded) p += double(v) * v;
    const double rms = std::sqrt(p / double(folded.size()));
    EXPECT_LT(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), -80.0) << f;
  }
}
