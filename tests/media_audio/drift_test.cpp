// Clock drift: the rate estimators on synthetic clock pairs, the decision margins, and
// the built-in path's delay-slope correction.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/audio/drift.hpp"
#include "media/audio/meet_dsp.hpp"

using namespace meetaudio_dsp;

namespace {

// Pairs every 10 ms for `seconds`, the microphone's clock off by ppm, with jitter.
void feed(DriftState& d, double seconds, double ppm, double jitter = 0, double from = 0) {
  std::mt19937 rng(9);
  std::normal_distribution<double> j(0, jitter > 0 ? jitter : 1);
  for (double t = from; t < from + seconds; t += 0.01) {
    const double spk = 48000 * t + (jitter > 0 ? j(rng) : 0);
    const double mic = 48000 * t * (1 + ppm * 1e-6) + (jitter > 0 ? j(rng) : 0);
    feed_speaker(d, t, uint64_t(std::max(spk, 0.0)));
    feed_microphone(d, t, uint64_t(std::max(mic, 0.0)));
  }
}

// An estimator whose fit gives rate r over 10 s with residual variance vr.
RateEstimator fitted(double r, double vr) {
  RateEstimator e;
  e.started = true;
  e.t0 = 0;
  e.t_last = 10;
  e.n = 1000;
  e.v_t = 8.0;
  e.c_ts = r * e.v_t;
  e.m_t = 5;
  e.m_s = r * 5;
  e.v_r = vr;
  return e;
}

}  // namespace

TEST(Drift, EqualRatesNeedNoCorrectionAndTwoPpmIsBelowTheFloor) {
  DriftState d;
  feed(d, 3.9, 0);
  EXPECT_FALSE(d.decided);
  EXPECT_EQ(drift_text(d), "-");
  EXPECT_EQ(correction_text(d), "measuring");
  feed(d, 1.0, 0, 0, 3.9);
  ASSERT_TRUE(d.decided);
  EXPECT_NEAR(d.drift_ppm, 0, 0.5);
  EXPECT_EQ(correction_text(d), "not needed");
  EXPECT_EQ(d.q, 1.0);

  DriftState two;
  feed(two, 20, 2);
  EXPECT_NEAR(two.drift_ppm, -2, 1.0);  // the whole-sample counts blur it a little
  EXPECT_EQ(two.q, 1.0);

  DriftState fifty;
  feed(fifty, 20, 50);
  EXPECT_NEAR(fifty.drift_ppm, -50, 1);
  EXPECT_EQ(correction_text(fifty), "corrected");
  EXPECT_NEAR(fifty.q, 1 / (1 + 50e-6), 1e-6);
  EXPECT_EQ(drift_text(fifty).substr(0, 3), "-50");
}

TEST(Drift, MarginIsThreeErrorsToStartAndTwoToStay) {
  // Speaker rate 48000, microphone 48000 (1 + x): D = (1 / (1 + x) - 1) 1e6.
  struct Case {
    double mic_ppm, vr;
    bool corrected;
  } cases[] = {
      {50, 0, true},  // U = 0: only the 3-ppm floor counts
      {2, 0, false},
  };
  for (auto c : cases) {
    DriftState d;
    d.speaker = fitted(48000, c.vr);
    d.microphone = fitted(48000 * (1 + c.mic_ppm * 1e-6), c.vr);
    feed_microphone(d, 10.01, uint64_t(48000 * (1 + c.mic_ppm * 1e-6) * 10.01));
    EXPECT_EQ(d.q != 1.0, c.corrected) << c.mic_ppm;
  }
  // With an uncertainty U, |D| must exceed 3 U to start and 2 U to go on.
  DriftState d;
  d.speaker = fitted(48000, 0);
  d.microphone = fitted(48000 * (1 + 50e-6), 0);
  d.microphone.v_r = 0;
  auto decide_with = [&](double target_u) {
    // U comes from the residual variance: g = sqrt(v_r / (v_t N)) / r with N = 60 n / T.
    const auto& m = d.microphone;
    const double n_eff = std::min(60 * double(m.n + 1) / 10.01, double(m.n + 1));
    const double r = m.c_ts / m.v_t;
    d.microphone.v_r = std::pow(target_u * 1e-6 * r, 2) * m.v_t * n_eff;
    d.speaker.v_r = 0;
    RateEstimator keep = d.microphone;
    feed_microphone(d, 10.01, uint64_t(keep.m_s + (10.01 - 5) * r));
    d.microphone = keep;
  };
  decide_with(20);  // 3 x 20 = 60 > 50: not yet
  EXPECT_TRUE(d.decided);
  EXPECT_EQ(d.q, 1.0);
  EXPECT_NEAR(d.uncertainty_ppm, 20, 1);
  decide_with(16);  // 48 < 50
  EXPECT_NE(d.q, 1.0);
  decide_with(20);  // 2.5 U while correcting: stays
  EXPECT_NE(d.q, 1.0);
  decide_with(26);  // 1.9 U: off
  EXPECT_EQ(d.q, 1.0);
}

TEST(Drift, FiveOutliersInARowRestartTheEstimators) {
  DriftState d;
  feed(d, 5, 0);
  ASSERT_TRUE(d.measured);
  const RateEstimator before = d.microphone;
  for (int i = 0; i < 4; ++i) feed_microphone(d, 5.0 + 0.01 * i, 48000 * 5 + 100000);
  EXPECT_EQ(d.microphone.n, before.n);
  EXPECT_EQ(d.microphone.c_ts, before.c_ts);
  EXPECT_EQ(d.microphone.outliers, 4u);
  feed_microphone(d, 5.05, uint64_t(48000 * 5.05));
  EXPECT_EQ(d.microphone.outliers, 0u);
  EXPECT_EQ(d.restarts, 0u);
  for (int i = 0; i < 5; ++i) feed_microphone(d, 5.1 + 0.01 * i, 48000 * 5 + 100000);
  EXPECT_EQ(d.restarts, 1u);
  EXPECT_FALSE(d.measured);
  EXPECT_FALSE(d.microphone.started);
  EXPECT_FALSE(d.speaker.started);
  EXPECT_TRUE(d.decided);  // the decision stays in force
}

TEST(Drift, BuiltInPathFitsTheDelaySlope) {
  auto fill = [](MicChain& c, size_t k, double slope, double span = 600000) {
    c.canceller.measurements.clear();
    for (size_t i = 0; i < k; ++i) {
      const double x = 1000 + span * double(i) / double(k - 1);
      c.canceller.measurements.emplace_back(x, 4000 + slope * x);
    }
  };
  MicChain c;
  fill(c, 59, 0.002);
  EXPECT_FALSE(correct_builtin_drift(c));
  EXPECT_EQ(c.canceller.measurements.size(), 59u);
  fill(c, 60, 0.002, 200000);  // under 5 s: the list waits
  EXPECT_FALSE(correct_builtin_drift(c));
  EXPECT_EQ(c.canceller.measurements.size(), 60u);
  fill(c, 60, 0.00001);
  EXPECT_FALSE(correct_builtin_drift(c));
  EXPECT_TRUE(c.canceller.measurements.empty());
  EXPECT_EQ(c.drift, 0.0);
  fill(c, 80, 0.002);
  EXPECT_TRUE(correct_builtin_drift(c));
  EXPECT_NEAR(c.drift, 0.002, 1e-9);
  EXPECT_NEAR(c.drift_resampler.step, 1.002, 1e-9);
  fill(c, 80, 0.002);
  correct_builtin_drift(c);
  EXPECT_EQ(c.drift, 0.003);
  EXPECT_EQ(c.drift_resampler.step, 1.003);
}
