// Converts a mono float stream at any rate to 48 kHz with a 32-tap windowed-sinc
// interpolator (256 fractional positions, linear between neighbouring rows). The
// step may be changed between calls; that is how clock drift gets corrected.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace meetaudio_dsp {

class Resampler {
 public:
  static constexpr int kTaps = 32;
  static constexpr int kPhases = 256;

  // cutoff: the pass band as a fraction of the input Nyquist frequency, 0 < cutoff <= 1.
  Resampler(uint32_t from_rate, double cutoff);
  // Appends every output sample the history now allows.
  void process(std::span<const float> in, std::vector<float>& out);

  double cutoff() const { return cutoff_; }
  uint32_t rate() const { return rate_; }
  size_t history_size() const { return history_.size(); }
  // Filter row i (0..256) of the table.
  std::span<const float> row(int i) const { return {table_.data() + size_t(i) * kTaps, size_t(kTaps)}; }

  double step;  // input samples per output sample

 private:
  uint32_t rate_;
  double cutoff_;
  std::vector<float> table_;    // (kPhases + 1) rows of kTaps
  std::vector<float> history_;  // inputs not yet consumed, starting with 16 zeros
  double position_ = 15.0;      // of the next output within the history
};

}  // namespace meetaudio_dsp
