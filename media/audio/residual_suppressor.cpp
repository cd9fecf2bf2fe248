// What the linear filter leaves: per-bin gains from the error/estimate ratio and,
// until the filter has converged, from a per-band echo coupling against the
// strongest recent reference; applied to sine-windowed spectra and overlap-added.
#include <algorithm>
#include <cmath>

#include "media/audio/residual_suppressor.hpp"

namespace meetaudio_dsp {

namespace {

// Band b covers bins kEdges[b] up to but not including kEdges[b + 1], so band 0 is bins 0..2. The
// edges leave no gap, because the echo power is written band by band and then read for every bin.
constexpr size_t kEdges[kBands + 1] = {0, 3, 6, 10, 16, 24, 36, 52, 76, 110, 160, 240, 481};
constexpr size_t kSumFrom = 3, kSumTo = 170;  // bins 3..169

void windowed(const ResidualState& r, std::span<const float> prev, std::span<const float> cur, std::span<float> out) {
  for (size_t i = 0; i < kFrame; ++i) {
    out[i] = r.window[i] * prev[i];
    out[kFrame + i] = r.window[kFrame + i] * cur[i];
  }
}

// Predicts the echo power of each bin as the strongest recent reference power times a learned
// coupling per band. It reads r.es, so the caller has to smooth the error spectrum first. The
// coupling changes only on frames with a strong reference, while r.echo is rewritten on every
// call.
void band_learning(EchoCanceller& c, float ref_power) {
  auto& r = c.res;
  // The strongest reference of the frames the echo may come from.
  size_t from = 0, to = kRing - 1;
  if (c.known_delay) {
    from = size_t(std::max<int64_t>(c.align - 1, 0));
    to = size_t(std::min<int64_t>(c.align + 20, int64_t(kRing) - 1));
  }
  r.xmax2.fill(0.0f);
  for (size_t j = from; j <= to; ++j) {
    const size_t s = (c.n + kRing - j) % kRing;
    if (c.ref_pow[s] < 1e-9f) continue;
    const auto& m = c.ref_mag[s];
    for (size_t k = 0; k < kBins; ++k) r.xmax2[k] = std::max(r.xmax2[k], m[k]);
  }
  for (auto& x : r.xmax2) x *= x;

  r.ref_peak = std::fmax(0.995 * r.ref_peak, double(ref_power));
  const bool strong = ref_power > 0.03 * r.ref_peak && ref_power > 1e-7f;
  if (strong) {
    bool store = false, reset = false;
    // Learning starts on the first strong frame with good evidence of the echo path and is not
    // ended here. If that comes early, the coupling jumps straight to the measured maximum instead
    // of creeping up.
    if (r.learning) {
      store = true;
    } else if (c.peak_score >= 10.5f || (c.known_delay && c.erle_db >= 6.0f)) {
      r.learning = true;
      reset = r.unlearned < 200;
      store = true;
    } else {
      if (r.unlearned != UINT32_MAX) ++r.unlearned;
    }
    r.ring_index = (r.ring_index + 1) % kCouplingRing;
    const bool keep = r.unlearned < 61 || store;
    for (size_t b = 0; b < kBands; ++b) {
      double es = 0, xs = 0;
      for (size_t k = kEdges[b]; k < kEdges[b + 1]; ++k) {
        es += r.es[k];
        xs += r.xmax2[k];
      }
      r.band_error[b] = 0.9 * r.band_error[b] + 0.1 * es;
      r.band_ref[b] = 0.9 * r.band_ref[b] + 0.1 * xs;
      const double bins = double(kEdges[b + 1] - kEdges[b]);
      r.ring[b][r.ring_index] = r.band_ref[b] > bins * 1e-6 ? r.band_error[b] / r.band_ref[b] : 0.0;
      double mx = 1e-6;
      for (double x : r.ring[b])
        if (!std::isnan(x)) mx = std::max(mx, x);
      double& cb = r.coupling[b];
      // The coupling drops to the recent maximum at once but otherwise climbs by at most 0.3
      // percent per strong frame, so doubling takes about 230 frames and a short burst of near
      // speech can hardly raise it.
      if (reset || cb > mx)
        cb = mx;
      else if (store)
        cb *= std::min(mx / cb, 1.003);
      if (!keep) cb *= 0.7;
    }
  }
  for (size_t b = 0; b < kBands; ++b)
    for (size_t k = kEdges[b]; k < kEdges[b + 1]; ++k) r.echo[k] = float(4.0 * r.coupling[b] * r.xmax2[k]);
}

}  // namespace

void suppress_residual(EchoCanceller& c, bool far_active, float ref_power, std::span<float> out) {
  auto& r = c.res;
  auto& e = c.spec;
  auto& y = c.spec2;
  windowed(r, r.prev_error, c.e_main, c.buf);
  c.fft.forward(c.buf, e);
  windowed(r, r.prev_echo, c.y_main, c.buf);
  c.fft.forward(c.buf, y);
  // Saved only now, since both windowed blocks above still needed the previous frames.
  r.prev_error = c.e_main;
  r.prev_echo = c.y_main;

  for (size_t k = 0; k < kBins; ++k) {
    r.es[k] = 0.6f * r.es[k] + 0.4f * std::norm(e[k]);
    r.ys[k] = 0.6f * r.ys[k] + 0.4f * std::norm(y[k]);
  }
  float sum_es = 0, sum_ys = 0, sum_rr = 0;
  for (size_t k = kSumFrom; k < kSumTo; ++k) {
    sum_es += r.es[k];
    sum_ys += r.ys[k];
    sum_rr += r.rr[k];
  }
  const float bins = float(kSumTo - kSumFrom);
  const bool suspect = !far_active || sum_es > 3.0f * (sum_rr / bins) * sum_ys + 1e-4f;

  const bool bands = !c.converged;
  if (bands) {
    band_learning(c, ref_power);
    float sum_echo = 0;
    for (size_t k = kSumFrom; k < kSumTo; ++k) sum_echo += r.echo[k];
    c.near_end = suspect && sum_es > 2.0f * sum_echo + 1e-4f;
  } else {
    c.near_end = suspect;
  }

  // While near speech is suspected the ratio climbs fifty times more slowly, so that speech is not
  // learned as leftover echo; falls are taken quickly in both cases.
  const float rise = suspect ? 0.0004f : 0.02f;
  for (size_t k = 0; k < kBins; ++k) {
    float g1 = 1.0f;
    if (far_active) {
      if (r.ys[k] > 1e-4f) {
        const float q = std::min(r.es[k] / r.ys[k], 4.0f);
        const float f = q < r.rr[k] ? 0.35f : rise;
        r.rr[k] += f * (q - r.rr[k]);
      }
      // Error power 1, estimate power 2 and ratio 0.1 give a gain of 1 - 1.8 * 0.1 * 2 = 0.64.
      g1 = std::clamp((r.es[k] - 1.8f * std::min(r.rr[k], 1.5f) * r.ys[k]) / (r.es[k] + 1e-9f), 0.03f, 1.0f);
    }
    float g = g1;
    if (bands) {
      const float g2 = 1.0f - r.echo[k] / (r.es[k] + 1e-9f);
      if (!std::isnan(g2)) g = std::min(g1, std::clamp(g2, 0.08f, 1.0f));
    }
    float& gk = r.gains[k];
    // Gains fall at once and recover by 35 percent of the gap per frame: from 0.2 towards 1.0 the
    // next value is 0.48.
    gk = g < gk ? g : gk + 0.35f * (g - gk);
  }
  // Smoothed across neighbouring bins into the spectrum; the gains keep their own values.
  e[0] *= r.gains[0];
  e[kBins - 1] *= r.gains[kBins - 1];
  for (size_t k = 1; k + 1 < kBins; ++k) e[k] *= 0.25f * r.gains[k - 1] + 0.5f * r.gains[k] + 0.25f * r.gains[k + 1];

  c.fft.inverse(e, c.buf);
  // The first half completes the previous input frame, so the output lags by one frame; the second
  // half waits in r.overlap for the next call.
  for (size_t i = 0; i < kFrame; ++i) {
    out[i] = c.buf[i] * r.window[i] + r.overlap[i];
    r.overlap[i] = c.buf[kFrame + i] * r.window[kFrame + i];
  }
}

}  // namespace meetaudio_dsp
