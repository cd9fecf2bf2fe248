// The denoiser's frame handling and the voice gate's targets, hold and gain ramps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/audio/meet_dsp.hpp"

using namespace meetaudio_dsp;

TEST(Denoiser, FirstFrameIsMutedButKeepsItsProbabilityAndLaterFramesPass) {
  Denoiser d;
  std::mt19937 rng(4);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> f(480);
  // The address difference gives the sample's index, so the frame is a steady tone at amplitude
  // 0.3.
  for (auto& s : f) s = 0.3f * std::sin(float(&s - f.data()) * 0.05f);
  const float p = d.process(f);
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
  for (float v : f) ASSERT_EQ(v, 0.0f);
  // Steady noise is pulled down once the suppressor has learnt it.
  double in = 0, out = 0;
  // The first 200 frames let the suppressor settle; the last 100 are measured. process overwrites
  // f, so the input energy has to be summed before the call.
  for (int k = 0; k < 300; ++k) {
    for (auto& s : f) s = n(rng);
    if (k >= 200)
      for (float v : f) in += double(v) * v;
    const float q = d.process(f);
    ASSERT_GE(q, 0.0f);
    ASSERT_LE(q, 1.0f);
    if (k >= 200)
      for (float v : f) out += double(v) * v;
  }
  EXPECT_LT(out, in / 2);
}

TEST(VoiceGate, ThresholdFollowsTheStrength) {
  struct Case {
    uint32_t strength;
    float p;
    bool voice;
  } cases[] = {{0, 0.26f, true}, {0, 0.24f, false}, {100, 0.71f, true}, {100, 0.69f, false}, {50, 0.48f, true},
               {50, 0.47f, false}};
  for (auto c : cases) {
    VoiceGate g;
    // Without hold the probability alone decides. A remaining hold would keep the gate open below
    // the threshold.
    g.hold = 0;
    std::vector<float> f(480, 0.1f);
    g.apply(f, c.p, c.strength, false);
    EXPECT_EQ(g.voice, c.voice) << c.strength << " " << c.p;
  }
}

TEST(VoiceGate, ClosesAtMinusFourteenDbWithStepsOfOneIn1920) {
  VoiceGate g;
  std::vector<float> f(1920, 1.0f);
  g.apply(f, 0.0f, 0, false);
  const float shut = std::pow(10.0f, -0.7f);
  EXPECT_NEAR(shut, 0.19953f, 1e-5f);
  EXPECT_FALSE(g.voice);
  // The gain starts at 1 and drops by 1/1920 per sample. Reaching 0.19953 takes 0.80047 x 1920 =
  // 1536.9 steps, so index 1535 is still at 0.2 and index 1536 stops exactly on the target.
  for (size_t i = 0; i < 1536; ++i) ASSERT_NEAR(f[i], 1.0f - float(i + 1) / 1920.0f, 2e-5f) << i;
  EXPECT_GT(f[1535], shut);
  EXPECT_EQ(f[1536], shut);  // reached after 1537 samples
  EXPECT_EQ(f[1919], shut);
}

TEST(VoiceGate, HoldsTwentyNineFramesOpensWithinEightMsAndTheClosedFlagWins) {
  VoiceGate g;
  std::vector<float> f(480, 1.0f);
  // Closed first: gain falls to -34 dB at strength 100.
  for (int i = 0; i < 10; ++i) {
    // apply scales the frame in place, so it is refilled each time. The fall to 0.01995 takes
    // about 1882 samples, less than four of these ten frames.
    std::fill(f.begin(), f.end(), 1.0f);
    g.apply(f, 0.0f, 100, false);
  }
  EXPECT_NEAR(g.gain, std::pow(10.0f, -1.7f), 1e-6f);
  std::fill(f.begin(), f.end(), 1.0f);
  // Opening is five times faster than closing, at 1/384 per sample. From 0.01995 it takes 377
  // steps, so the last of 384 samples (8 ms at 48 kHz) is at full gain.
  g.apply(f, 0.8f, 100, false);
  EXPECT_TRUE(g.voice);
  EXPECT_LT(f[0], 0.03f);
  EXPECT_EQ(f[383], 1.0f);  // 384 steps of 1/384 at most
  // A voiced frame sets the hold to 30. The 29 quiet frames after it stay open and the 30th closes
  // the gate.
  for (int i = 1; i <= 29; ++i) {
    g.apply(f, 0.1f, 100, false);
    EXPECT_TRUE(g.voice) << i;
    EXPECT_EQ(g.gain, 1.0f);
  }
  g.apply(f, 0.1f, 100, false);
  EXPECT_FALSE(g.voice);
  EXPECT_LT(g.gain, 1.0f);

  // The closed flag shuts the gate while the near talker speaks and clears the hold.
  VoiceGate h;
  std::fill(f.begin(), f.end(), 1.0f);
  h.apply(f, 0.9f, 50, false);
  EXPECT_EQ(h.hold, 30u);
  h.apply(f, 0.9f, 50, true);
  EXPECT_FALSE(h.voice);
  EXPECT_EQ(h.hold, 0u);
  h.apply(f, 0.1f, 50, false);
  EXPECT_FALSE(h.voice);  // no hold left to keep it open
}

TEST(VoiceGate, LevelTrackerFallsFastAndRisesSlowly) {
  VoiceGate g;
  std::vector<float> f(480, 0.5f), empty;
  g.apply(f, 1, 0, false);
  // The first frame sets the tracker directly. After that a lower level counts with weight 0.15,
  // giving 0.44 here, and a higher one with only 0.0005, giving about 0.4403.
  EXPECT_FLOAT_EQ(g.tracker, 0.5f);
  std::fill(f.begin(), f.end(), 0.1f);
  g.apply(f, 1, 0, false);
  EXPECT_FLOAT_EQ(g.tracker, 0.15f * 0.1f + 0.85f * 0.5f);
  const float t = g.tracker;
  std::fill(f.begin(), f.end(), 1.0f);
  g.apply(f, 1, 0, false);
  EXPECT_FLOAT_EQ(g.tracker, 0.0005f * 1.0f + 0.9995f * t);
  const VoiceGate before = g;
  // The closed flag would clear the hold on a real frame, so an unchanged hold shows that the
  // empty frame returns before that.
  g.apply(empty, 1, 0, true);  // an empty frame changes nothing
  EXPECT_EQ(g.tracker, before.tracker);
  EXPECT_EQ(g.hold, before.hold);
  EXPECT_EQ(g.voice, before.voice);
}

TEST(Biquad, HighPassRemovesLowHumAndKeepsVoiceBand) {
  // Each tone gets a new filter, so no state carries over. The first half second is the filter's
  // settling time and is skipped. A unit sine has a mean power of 1/2, so 24000 samples sum to
  // 12000, which is 0 dB.
  auto gain = [](double hz) {
    Biquad b;
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(2 * M_PI * hz * double(i) / 48000));
    b.process(x);
    double p = 0;
    for (size_t i = 24000; i < x.size(); ++i) p += double(x[i]) * x[i];
    return 10 * std::log10(p / 12000.0);
  };
  EXPECT_LT(gain(20), -20.0);
  EXPECT_NEAR(gain(80), -3.0, 0.3);
  EXPECT_NEAR(gain(1000), 0.0, 0.1);
}
