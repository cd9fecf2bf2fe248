// The built-in echo canceller of the meeting microphone: a partitioned
// frequency-domain adaptive filter (12 blocks of 480, 960-point transform) with a
// shadow copy, aligned by a phase-transform delay estimator, followed by a
// residual echo suppressor that builds the output by sine-window overlap-add.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace meetaudio_dsp {

using Cpx = std::complex<float>;

// Plain complex products for the inner loops (without the library's NaN recovery).
inline Cpx mul(Cpx a, Cpx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// conj(a) * b
inline Cpx conj_mul(Cpx a, Cpx b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}

constexpr size_t kFrame = 480;
constexpr size_t kFft = 960;
constexpr size_t kBins = 481;
constexpr size_t kRing = 64;
constexpr size_t kParts = 12;
constexpr size_t kLags = 50;
constexpr size_t kDelayBin0 = 4;   // 200 Hz
constexpr size_t kDelayBins = 96;  // up to 4950 Hz
constexpr size_t kCorr = kLags * kFrame;
constexpr size_t kMaxMeasurements = 300;
constexpr size_t kBands = 12;
constexpr size_t kCouplingRing = 70;

// A 960-point real transform pair, planned once. forward is unnormalised;
// inverse zeroes the edge bins' imaginary parts and scales by 1/960.
class FftPair {
 public:
  FftPair();
  ~FftPair();
  FftPair(const FftPair&) = delete;
  FftPair& operator=(const FftPair&) = delete;
  void forward(std::span<const float> in, std::span<Cpx> out);
  void inverse(std::span<const Cpx> in, std::span<float> out);

 private:
  void* fwd_;
  void* inv_;
  std::vector<float> real_;
  std::vector<Cpx> bins_;
};

using Partitions = std::vector<std::array<Cpx, kBins>>;

struct ResidualState {
  std::array<float, kFft> window{};
  std::array<float, kFrame> prev_error{}, prev_echo{}, overlap{};
  std::array<float, kBins> es{}, ys{}, rr{}, gains{};
  std::array<double, kBands> coupling{}, band_error{}, band_ref{};
  std::array<std::array<double, kCouplingRing>, kBands> ring{};
  size_t ring_index = 0;
  double ref_peak = 0;
  bool learning = false;
  uint32_t unlearned = 0;
  std::array<float, kBins> xmax2{}, echo{};
};

struct EchoCanceller {
  EchoCanceller();

  // Cleans one 480-sample microphone frame against the 480 samples played at the same
  // time; the result lags the input by one frame. Other lengths are refused.
  Result<std::vector<float>> process(std::span<const float> mic, std::span<const float> reference);
  // Moves the filters to an accepted echo delay in samples.
  void realign(int64_t delay);

  FftPair fft;

  // Reference history.
  uint32_t n = 0;
  std::array<float, kFrame> prev_ref{};
  std::vector<std::array<Cpx, kBins>> ref_spec;
  std::vector<std::array<float, kBins>> ref_mag;
  std::array<float, kRing> ref_pow{};
  uint32_t hold = 0;

  // Microphone.
  std::array<Cpx, kBins> mic_spec{};
  std::array<float, kDelayBins> mic_mag{};

  // Delay estimation.
  std::optional<int64_t> known_delay;
  std::optional<int64_t> candidate;
  uint32_t confirmations = 0;
  std::array<uint32_t, kLags> lag_updates{};
  std::vector<std::array<Cpx, kDelayBins>> cross;
  std::vector<float> corr;
  std::vector<std::pair<double, double>> measurements;  // (sample clock, delay)
  float peak_score = 0;
  std::optional<float> delay_ms;

  uint32_t frame_count = 0;
  uint64_t sample_clock = 0;
  int64_t align = 0;

  Partitions main, shadow;
  std::array<float, kBins> ref_power_bins{};
  float s_main = 1e-6f, s_shadow = 1e-6f;
  float ratio_avg = 1.0f, ratio_min = 1.0f;
  uint64_t constraint_phase = 0;
  float mic_avg = 0, err_avg = 0, erle_db = 0;
  uint32_t good_frames = 0;
  bool converged = false;

  bool far_end_active = false;
  bool near_end = false;

  ResidualState res;

  // Per-call scratch, allocated once.
  std::array<float, kFft> buf{};
  std::array<Cpx, kBins> spec{}, spec2{};
  std::array<float, kFrame> e_main{}, e_shadow{}, y_main{};
};

}  // namespace meetaudio_dsp
