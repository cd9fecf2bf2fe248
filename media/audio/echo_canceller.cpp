/*
 * Removes loudspeaker echo from microphone frames with two partitioned frequency-domain filters.
 * process stores the reference spectrum in a ring, updates the delay estimate, subtracts the echo
 * predicted by each filter and finally runs the residual suppressor. Only the shadow filter
 * adapts; main receives its coefficients once the shadow is clearly better, and a diverged shadow
 * is reset from main. The delay decision can call realign, which shifts both filters, so it runs
 * before the echo is estimated. The buffers buf, spec and spec2 are shared scratch space,
 * overwritten by several steps.
 */
#include "media/audio/delay_estimator.hpp"
#include "media/audio/echo_canceller.hpp"
#include "media/audio/residual_suppressor.hpp"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace meetaudio_dsp {

// The casts between Cpx and kiss_fft_cpx below rely on this equal size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(Cpx));

FftPair::FftPair()
    : fwd_(kiss_fftr_alloc(int(kFft), 0, nullptr, nullptr)), inv_(kiss_fftr_alloc(int(kFft), 1, nullptr, nullptr)),
      real_(kFft), bins_(kBins) {
  if (!fwd_ || !inv_) throw std::bad_alloc();
}

FftPair::~FftPair() {
  kiss_fftr_free(fwd_);
  kiss_fftr_free(inv_);
}

void FftPair::forward(std::span<const float> in, std::span<Cpx> out) {
  std::copy_n(in.begin(), kFft, real_.begin());
  kiss_fftr(static_cast<kiss_fftr_cfg>(fwd_), real_.data(), reinterpret_cast<kiss_fft_cpx*>(bins_.data()));
  std::copy_n(bins_.begin(), kBins, out.begin());
}

void FftPair::inverse(std::span<const Cpx> in, std::span<float> out) {
  std::copy_n(in.begin(), kBins, bins_.begin());
  // The first and last bins of a real signal's spectrum have no imaginary part, so any remainder
  // is cleared.
  bins_[0].imag(0);
  bins_[kBins - 1].imag(0);
  kiss_fftri(static_cast<kiss_fftr_cfg>(inv_), reinterpret_cast<const kiss_fft_cpx*>(bins_.data()), real_.data());
  // kissfft does not normalise its inverse; with this scale, forward followed by inverse returns
  // the input.
  constexpr float scale = 1.0f / float(kFft);
  for (size_t i = 0; i < kFft; ++i) out[i] = real_[i] * scale;
}

namespace {

float power(std::span<const float> x) {
  float s = 0;
  for (float v : x) s += v * v;
  return s / float(kFrame);
}

// The % operator keeps the sign of a negative value, hence the second step: n = 2 and back = 5
// give kRing - 3.
size_t slot(int64_t n, int64_t back) { return size_t(((n - back) % int64_t(kRing) + int64_t(kRing)) % int64_t(kRing)); }

// Numbers below the normal range (decaying echoes, fading filters) are taken as zero
// while a frame is processed: on x86 they would cost a hundredfold per operation.
struct FlushDenormals {
#if defined(__SSE__)
  // Initialised before the constructor body runs, so it holds the caller's mode for the destructor
  // to restore.
  unsigned saved = _mm_getcsr();
  FlushDenormals() { _mm_setcsr(saved | 0x8040); }  // flush to zero, denormals are zero
  ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};

// Y = sum of the aligned reference spectra times the partitions; the echo estimate is
// the second half of its inverse.
void estimate(EchoCanceller& c, const Partitions& w, std::span<float> y) {
  std::fill(c.spec.begin(), c.spec.end(), Cpx{});
  for (size_t j = 0; j < kParts; ++j) {
    const auto& x = c.ref_spec[slot(c.n, int64_t(j) + c.align)];
    const auto& wj = w[j];
    for (size_t k = 0; k < kBins; ++k) c.spec[k] += mul(x[k], wj[k]);
  }
  c.fft.inverse(c.spec, c.buf);
  // The first half contains wrap-around from the circular convolution and is dropped.
  std::copy_n(c.buf.begin() + kFrame, kFrame, y.begin());
}

void adapt_shadow(EchoCanceller& c, float pe_shadow, float pm) {
  for (size_t k = 0; k < kBins; ++k) {
    float sum = 0;
    for (size_t j = 0; j < kParts; ++j) sum += std::norm(c.ref_spec[slot(c.n, int64_t(j) + c.align)][k]);
    c.ref_power_bins[k] = 0.8f * c.ref_power_bins[k] + 0.2f * sum;
  }
  const float r = std::clamp(pe_shadow / std::max(pm, 1e-12f), 1e-6f, 1.0f);
  c.ratio_avg = 0.9f * c.ratio_avg + 0.1f * r;
  // Follows the lowest error ratio but creeps up by 0.2% per frame, so an old minimum does not
  // hold forever.
  c.ratio_min = std::min(c.ratio_avg, std::min(c.ratio_min * 1.002f, 1.0f));

  std::fill(c.buf.begin(), c.buf.begin() + kFrame, 0.0f);
  std::copy(c.e_shadow.begin(), c.e_shadow.end(), c.buf.begin() + kFrame);
  c.fft.forward(c.buf, c.spec);  // E

  float total = 0;
  for (float v : c.ref_power_bins) total += v;
  // Keeps the division below from giving huge steps in bins where the reference has little power.
  const float floor = 0.01f * total / float(kBins) + 1e-4f;
  // The step shrinks when the error rises above its best level, as it does during near-end speech.
  // At ten times the minimum ratio it is 0.6 * 0.3 = 0.18; it stays between 0.048 and 0.6.
  const float control = 0.6f * std::min(1.0f, std::max(0.08f, 3.0f * c.ratio_min / c.ratio_avg));
  for (size_t k = 0; k < kBins; ++k) c.spec2[k] = c.spec[k] * (control / (c.ref_power_bins[k] + floor));  // mu E
  for (size_t j = 0; j < kParts; ++j) {
    const auto& x = c.ref_spec[slot(c.n, int64_t(j) + c.align)];
    auto& wj = c.shadow[j];
    for (size_t k = 0; k < kBins; ++k) wj[k] += conj_mul(x[k], c.spec2[k]);
  }
  // Keep the partitions causal and 480 taps long, a third of them per frame.
  for (size_t j = 0; j < kParts; ++j) {
    if ((j + c.constraint_phase) % 3 != 0) continue;
    c.fft.inverse(c.shadow[j], c.buf);
    std::fill(c.buf.begin() + kFrame, c.buf.end(), 0.0f);
    c.fft.forward(c.buf, c.shadow[j]);
  }
  ++c.constraint_phase;
}

}  // namespace

EchoCanceller::EchoCanceller()
    : ref_spec(kRing), ref_mag(kRing), cross(kLags), corr(kCorr, 0.0f), main(kParts), shadow(kParts) {
  for (auto& s : ref_spec) s.fill(Cpx{});
  for (auto& s : ref_mag) s.fill(0.0f);
  for (auto& s : cross) s.fill(Cpx{});
  for (auto& p : main) p.fill(Cpx{});
  for (auto& p : shadow) p.fill(Cpx{});
  // One extra place, because tracking appends a measurement before it erases the oldest.
  measurements.reserve(kMaxMeasurements + 1);
  ref_power_bins.fill(0.001f);
  // A sine window: the squares of two values half a window apart add up to one.
  for (size_t i = 0; i < kFft; ++i)
    res.window[i] = std::sin((float(i) + 0.5f) * std::numbers::pi_v<float> / float(kFft));
  res.rr.fill(0.5f);
  res.gains.fill(1.0f);
  res.coupling.fill(2.0);
  for (auto& r : res.ring) r.fill(2.0);
}

Result<std::vector<float>> EchoCanceller::process(std::span<const float> mic, std::span<const float> reference) {
  if (mic.size() != kFrame || reference.size() != kFrame)
    return base::fail("echo canceller: frames must hold 480 samples (mic " + std::to_string(mic.size()) +
                      ", reference " + std::to_string(reference.size()) + ")");
  const FlushDenormals flush;
  // Advanced first, so that n is the newest reference frame for all the steps below.
  n = (n + 1) % kRing;

  std::copy(prev_ref.begin(), prev_ref.end(), buf.begin());
  std::copy(reference.begin(), reference.end(), buf.begin() + kFrame);
  fft.forward(buf, ref_spec[n]);
  for (size_t k = 0; k < kBins; ++k) ref_mag[n][k] = std::hypot(ref_spec[n][k].real(), ref_spec[n][k].imag());
  const float pn = power(reference);
  ref_pow[n] = pn;
  std::copy(reference.begin(), reference.end(), prev_ref.begin());

  bool active;
  if (pn > 1e-7f) {
    hold = 25;
    active = true;
  } else if (hold > 0) {
    // The far end stays active for 24 quiet frames, 240 ms, after the last loud one.
    --hold;
    active = hold > 0;
  } else {
    active = false;
  }

  std::fill(buf.begin(), buf.begin() + kFrame, 0.0f);
  std::copy(mic.begin(), mic.end(), buf.begin() + kFrame);
  fft.forward(buf, mic_spec);
  const float pm = power(mic);

  if (pm > 1e-10f) accumulate_delay(*this);
  ++frame_count;
  sample_clock += kFrame;
  // Every 100 ms, after sample_clock has moved on, since a tracked delay is stored with that time.
  if (frame_count % 10 == 0) decide_delay(*this);

  estimate(*this, main, y_main);
  for (size_t i = 0; i < kFrame; ++i) e_main[i] = mic[i] - y_main[i];
  // e_shadow holds the echo estimate first and is then overwritten with the error.
  estimate(*this, shadow, e_shadow);
  for (size_t i = 0; i < kFrame; ++i) e_shadow[i] = mic[i] - e_shadow[i];
  const float pe_main = power(e_main), pe_shadow = power(e_shadow);
  s_main = 0.85f * s_main + 0.15f * pe_main;
  s_shadow = 0.85f * s_shadow + 0.15f * pe_shadow;

  if (active) {
    if (pn > 1e-8f) adapt_shadow(*this, pe_shadow, pm);
    // The shadow must have under a quarter of main's error power to replace it. The smoothed level
    // is copied too, so that the next comparison starts out equal.
    if (0.25f * s_main > s_shadow) {
      main = shadow;
      s_main = s_shadow;
    } else if (s_shadow > 2.5f * s_main) {
      shadow = main;
      s_shadow = s_main;
    }
  }

  if (pn > 1e-7f) {
    mic_avg = 0.9f * mic_avg + 0.1f * pm;
    err_avg = 0.9f * err_avg + 0.1f * pe_main;
    erle_db = 10.0f * std::log10(std::max(mic_avg, 1e-12f) / std::max(err_avg, 1e-12f));
    // Convergence needs 30 frames in a row with a 10 dB reduction and a known delay. Frames with a
    // silent reference neither count nor reset the run.
    if (known_delay && mic_avg > 10.0f * err_avg) {
      if (++good_frames > 29) converged = true;
    } else {
      good_frames = 0;
    }
  }

  std::vector<float> out(kFrame);
  suppress_residual(*this, active, pn, out);
  far_end_active = active;
  return out;
}

void EchoCanceller::realign(int64_t d) {
  // Starts the filter one frame ahead of the echo: a delay of 2400 samples gives align 4 and an
  // offset of 480. It then stays put for delays from 2160 to 3119, so small changes do not shift
  // it back and forth.
  const int64_t next = std::min<int64_t>(std::max<int64_t>(d / int64_t(kFrame) - 1, 0), 50);
  const int64_t offset = d - int64_t(kFrame) * align;
  if (next == align || (offset >= 240 && offset < 1200)) return;
  const int64_t s = next - align;
  // A shift of three frames or more discards so much of the filter that convergence must be shown
  // again.
  if (s >= 3 || s <= -3) {
    converged = false;
    good_frames = 0;
  }
  // In place, so that a realignment allocates nothing.
  auto shift = [&](Partitions& w) {
    auto take = [&](int64_t j) {
      // Partition j moves with its reference frame: j + next equals (j + s) + align. Partitions
      // without a source start at zero.
      const int64_t from = j + s;
      if (from >= 0 && from < int64_t(kParts))
        w[size_t(j)] = w[size_t(from)];
      else
        w[size_t(j)].fill(Cpx{});
    };
    // The direction matters when copying in place: each source must be read before it is
    // overwritten. With s = 2, partition 0 takes 2 before 2 takes 4.
    if (s > 0)
      for (int64_t j = 0; j < int64_t(kParts); ++j) take(j);
    else
      for (int64_t j = int64_t(kParts) - 1; j >= 0; --j) take(j);
  };
  shift(main);
  shift(shadow);
  align = next;
}

}  // namespace meetaudio_dsp
