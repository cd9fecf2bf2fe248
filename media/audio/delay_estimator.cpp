// The echo delay: phase-transform cross-correlation of the microphone against the
// last 50 reference frames, a first lock on three consistent strong peaks, local
// tracking, and jumps only after five confirming decisions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "media/audio/delay_estimator.hpp"

namespace meetaudio_dsp {

namespace {

// Thresholds sit just below their round value, applied to 64-bit scores.
constexpr double kEps = 1.0 / double(1 << 22);
constexpr double kJumpScore = 7.0 - kEps;
constexpr double kLockScore = 8.0 - kEps;
constexpr double kTrackScore = 4.5 - kEps;

// A delay takes effect here. At 48 kHz, 4800 samples become 100 ms, and realign then moves the
// filter partitions to match.
void accept(EchoCanceller& c, int64_t d) {
  c.known_delay = d;
  c.delay_ms = float(d) * 1000.0f / 48000.0f;
  c.realign(d);
}

}  // namespace

void accumulate_delay(EchoCanceller& c) {
  for (size_t k = 0; k < kDelayBins; ++k) {
    const Cpx m = c.mic_spec[kDelayBin0 + k];
    c.mic_mag[k] = std::hypot(m.real(), m.imag());
  }
  for (size_t lag = 0; lag < kLags; ++lag) {
    // Lag 0 is the newest reference frame. Adding kRing first keeps the unsigned subtraction from
    // going below zero.
    const size_t s = (c.n + kRing - lag) % kRing;
    if (c.ref_pow[s] < 1e-7f) continue;
    // The count stops at its maximum, because a wrap to zero would divide by zero below. The rate
    // gives a plain mean for the first 83 updates (1/83 is still above 0.012) and a fixed
    // exponential average afterwards.
    if (c.lag_updates[lag] != std::numeric_limits<uint32_t>::max()) ++c.lag_updates[lag];
    const float rate = std::max(1.0f / float(c.lag_updates[lag]), 0.012f);
    auto& g = c.cross[lag];
    const auto& x = c.ref_spec[s];
    const auto& xm = c.ref_mag[s];
    for (size_t k = 0; k < kDelayBins; ++k) {
      const size_t b = kDelayBin0 + k;
      // Dividing by both magnitudes leaves the phase, so loud bins weigh no more than quiet ones.
      // The small constant keeps empty bins finite.
      const Cpx q = conj_mul(x[b], c.mic_spec[b]) / (xm[b] * c.mic_mag[k] + 1e-9f);
      g[k] += rate * (q - g[k]);
    }
  }
}

void decide_delay(EchoCanceller& c) {
  std::fill(c.corr.begin(), c.corr.end(), 0.0f);
  double sum2 = 0, sum1 = 0;
  size_t count = 0;
  double v = 0, vloc = 0;
  int64_t l = 0, lloc = 0;
  for (size_t lag = 0; lag < kLags; ++lag) {
    // Lags with too few updates stay zero in corr and are left out of the statistics.
    if (c.lag_updates[lag] < 12) continue;
    std::fill(c.spec.begin(), c.spec.end(), Cpx{});
    std::copy(c.cross[lag].begin(), c.cross[lag].end(), c.spec.begin() + kDelayBin0);
    c.fft.inverse(c.spec, c.buf);
    for (size_t t = 0; t < kFrame; ++t) {
      const float r = c.buf[t];
      const float a = std::fabs(r);
      // Whole frames plus the position inside the frame: lag 3 and t 60 give 1500 samples.
      const int64_t at = int64_t(lag * kFrame + t);
      c.corr[size_t(at)] = a;
      sum2 += double(r) * r;
      sum1 += a;
      ++count;
      if (a > v) {
        v = a;
        l = at;
      }
      if (c.known_delay && std::llabs(at - *c.known_delay) <= 40 && a > vloc) {
        vloc = a;
        lloc = at;
      }
    }
  }
  // Ten usable lags are the least for a meaningful mean and deviation; this also rules out a zero
  // count.
  if (count < 10 * kFrame) return;
  const double mean = sum1 / double(count);
  const double var = std::max(sum2 / double(count) - mean * mean, 1e-18);
  const double sd = std::sqrt(var);
  const double score = (v - mean) / sd;
  c.peak_score = float(score);

  auto track = [&] {
    if ((vloc - mean) / sd < kTrackScore) return;
    // A good local peak cancels any pending jump. The stored pair feeds the line fit in
    // correct_builtin_drift.
    c.candidate.reset();
    c.confirmations = 0;
    c.measurements.emplace_back(double(c.sample_clock), double(lloc));
    if (c.measurements.size() > kMaxMeasurements) c.measurements.erase(c.measurements.begin());
    accept(c, lloc);
  };
  auto first_lock = [&] {
    if (score < kLockScore) return;
    if (!c.candidate) {
      c.candidate = l;
      c.confirmations = 0;
      return;
    }
    const int64_t old = *c.candidate;
    // Each strong peak is compared with the previous one, not the first. A weak decision in
    // between neither counts nor resets the run.
    c.candidate = l;
    if (std::llabs(l - old) > 3) {
      c.confirmations = 0;
    } else if (++c.confirmations == 2) {
      c.confirmations = 0;
      accept(c, l);
    }
  };

  if (score >= kJumpScore) {
    // A reflection may outshine the direct path: prefer the earliest strong peak.
    const float threshold = float(std::max(0.6 * v, mean + 5.5 * sd));
    // Looks back at most 40 ms from the strongest peak, then takes the maximum within 1 ms of the
    // first value over the threshold, so a rising edge is not mistaken for the peak.
    for (int64_t d = std::max<int64_t>(l - 1920, 0); d < l; ++d) {
      if (c.corr[size_t(d)] < threshold) continue;
      const int64_t end = std::min<int64_t>(d + 48, int64_t(kCorr));
      int64_t best = d;
      for (int64_t i = d + 1; i < end; ++i)
        if (c.corr[size_t(i)] > c.corr[size_t(best)]) best = i;
      if (best != l) {
        l = best;
        v = c.corr[size_t(best)];
      }
      break;
    }
    if (c.known_delay && v > 1.4 * vloc && std::llabs(l - lloc) > 40) {
      if (c.candidate && std::llabs(l - *c.candidate) <= 3) {
        if (++c.confirmations == 5) {
          c.confirmations = 0;
          // Delays from before the jump would look like a steep clock drift in the line fit.
          c.measurements.clear();
          accept(c, l);
        }
      } else {
        c.candidate = l;
        c.confirmations = 1;
      }
      return;
    }
  }
  if (c.known_delay)
    track();
  else
    first_lock();
}

}  // namespace meetaudio_dsp
