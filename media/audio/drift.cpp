/*
 * Measures how speaker and microphone clocks drift apart, in two separate ways. The feed functions
 * keep a weighted line fit of sample count over time for each stream, and each microphone feed may
 * then derive the ratio q from both slopes. correct_builtin_drift instead fits the delays
 * collected by the canceller, adjusts the microphone resampler and empties the list for the next
 * fit.
 */
#include "media/audio/drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/audio/meet_dsp.hpp"

namespace meetaudio_dsp {

namespace {

constexpr double kOutlier = 1920;  // 40 ms of samples

// False for an outlier that the estimator did not use.
bool update(DriftState& d, RateEstimator& e, double t, uint64_t count) {
  const double s = double(count);
  double err = 0;
  // Distance of the new count from the fitted line, tested only once 100 points make the line
  // dependable.
  if (e.v_t > 0 && e.started && e.n >= 100) err = s - ((t - e.t0 - e.m_t) * (e.c_ts / e.v_t) + e.m_s);
  if (std::fabs(err) > kOutlier) {
    // Five outliers in a row mean that the stream itself jumped. Both fits restart, but q stays in
    // force until the next decision.
    if (++e.outliers >= 5) {
      d.speaker = {};
      d.microphone = {};
      d.measured = false;
      ++d.restarts;
    }
    return false;
  }
  e.outliers = 0;
  if (!e.started) {
    e.started = true;
    e.t0 = t;
  }
  // Starts as a plain mean, with weight 1 for the first point, and becomes a window of about 60 s:
  // at 10 ms gaps the change comes after some 6000 points.
  const double a = std::max(1.0 / double(e.n + 1), std::min(std::max(t - e.t_last, 0.0) / 60.0, 0.5));
  e.t_last = t;
  ++e.n;
  const double x = t - e.t0 - e.m_t;
  const double dx = x * a;
  const double ms_old = e.m_s;
  e.m_t += dx;
  e.m_s += a * (s - ms_old);
  e.v_t = (e.v_t + x * dx) * (1 - a);
  e.c_ts = (e.c_ts + dx * (s - ms_old)) * (1 - a);
  e.v_r += a * (err * err - e.v_r);
  return true;
}

void decide(DriftState& d, double t_mic) {
  const auto& m = d.microphone;
  const auto& sp = d.speaker;
  if (!m.started || !sp.started) return;
  const double tm = t_mic - m.t0, ts = sp.t_last - sp.t0;
  if (tm < 4 || ts < 4) return;
  if (!(m.v_t > 0) || !(sp.v_t > 0)) return;
  const double rm = m.c_ts / m.v_t, rs = sp.c_ts / sp.v_t;
  if (!(rm > 0) || !(rs > 0)) return;
  d.drift_ppm = (rs / rm - 1) * 1e6;
  d.measured = true;
  auto rel = [](const RateEstimator& e, double span, double rate) {
    // Effective number of points in the 60 s window: 10000 points over 100 s count as 6000.
    const double n = double(e.n);
    const double eff = std::max(std::min(60 * n / std::max(span, 0.001), n), 1.0);
    return std::sqrt(e.v_r / (e.v_t * eff)) / rate;
  };
  const double gs = rel(sp, ts, rs), gm = rel(m, tm, rm);
  d.uncertainty_ppm = std::sqrt(gs * gs + gm * gm) * 1e6;
  if (std::fabs(d.drift_ppm) > 2000) return;
  // A correction starts at three standard errors and stays on down to two.
  const double k = (!d.decided || d.q == 1.0) ? 3.0 : 2.0;
  d.decided = true;
  // With 12 ppm uncertainty a correction starts above 36 ppm and holds above 24; below 3 ppm there
  // is none.
  d.q = std::max(k * d.uncertainty_ppm, 3.0) < std::fabs(d.drift_ppm) ? rs / rm : 1.0;
}

}  // namespace

void feed_speaker(DriftState& d, double t, uint64_t s) { update(d, d.speaker, t, s); }

void feed_microphone(DriftState& d, double t, uint64_t s) {
  const uint32_t restarts = d.restarts;
  const bool used = update(d, d.microphone, t, s);
  if (d.restarts != restarts) return;
  // After an outlier the time of the last used point counts, so the measured span is not
  // stretched.
  decide(d, used ? t : d.microphone.t_last);
}

std::string drift_text(const DriftState& d) {
  if (!d.measured) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%+.0f +-%.0f", d.drift_ppm, d.uncertainty_ppm);
  return b;
}

std::string correction_text(const DriftState& d) {
  if (!d.decided) return "measuring";
  return d.q == 1.0 ? "not needed" : "corrected";
}

bool correct_builtin_drift(MicChain& c) {
  auto& list = c.canceller.measurements;
  const size_t k = list.size();
  if (k < 60) return false;
  const double x0 = list.front().first;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [clock, delay] : list) {
    const double x = clock - x0;
    sx += x;
    sy += delay;
    sxx += x * x;
    sxy += x * delay;
  }
  const double kd = double(k);
  const double den = kd * sxx - sx * sx;
  // The points must span 5 s at 48 kHz; until then the list is kept and goes on growing.
  if (den <= 0 || list.back().first - x0 < 240000) return false;
  const double slope = (kd * sxy - sy * sx) / den;
  bool changed = false;
  if (std::fabs(slope) > 0.000015) {
    if (c.drift == 0) c.drift_resampler = Resampler(48000, 0.97);
    // The delays come from the already corrected microphone, so the slope is the remaining error
    // and is added to the correction.
    c.drift = std::clamp(c.drift + slope, -0.003, 0.003);
    c.drift_resampler.step = 1 + c.drift;
    changed = true;
  }
  list.clear();
  return changed;
}

}  // namespace meetaudio_dsp
