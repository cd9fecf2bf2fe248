/*
 * Converts a stream of any rate to 48 kHz with a windowed-sinc filter tabulated at fixed fractions
 * of a sample. The constructor builds the table, and process() keeps its history and read position
 * between calls, so input may come in pieces of any length.
 */
#include "media/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace meetaudio_dsp {

Resampler::Resampler(uint32_t from_rate, double cutoff)
    : step(double(from_rate) / 48000.0), rate_(from_rate), cutoff_(cutoff),
      table_(size_t(kPhases + 1) * kTaps), history_(16, 0.0f) {
  const double pi = std::numbers::pi;
  const double f = cutoff;
  double row[kTaps];
  for (int i = 0; i <= kPhases; ++i) {
    double sum = 0;
    for (int j = 0; j < kTaps; ++j) {
      const double t = 15.0 - j + double(i) / kPhases;
      const double ft = f * t;
      const double s = std::fabs(ft) < 1e-9 ? f : f * std::sin(pi * ft) / (pi * ft);
      const double u = pi * (1.0 + t / 16.0);
      const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
      row[j] = w * s;
      sum += row[j];
    }
    // Dividing by the row's sum gives each phase a gain of 1 for a constant signal.
    for (int j = 0; j < kTaps; ++j) table_[size_t(i) * kTaps + size_t(j)] = float(row[j] / sum);
  }
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  history_.insert(history_.end(), in.begin(), in.end());
  const double len = double(history_.size());
  while (std::floor(position_) + 16 < len) {
    const double pf = std::floor(position_);
    const size_t p = size_t(pf);
    const double phase = (position_ - pf) * kPhases;
    // The limit keeps the following row, used for interpolation, inside the table.
    const int m = std::min(int(phase), kPhases - 1);
    const float d = float(phase - m);
    const float* a = table_.data() + size_t(m) * kTaps;
    const float* b = a + kTaps;
    const float* h = history_.data() + p - 15;
    float acc = 0;
    for (int j = 0; j < kTaps; ++j) acc += (a[j] + (b[j] - a[j]) * d) * h[j];
    out.push_back(acc);
    position_ += step;
  }
  const double pf = std::floor(position_);
  if (pf > 80) {
    // Dropping leaves the position at 16 and a fraction, so the next read, 15 samples back, starts
    // at index 1.
    const size_t drop = size_t(pf) - 16;
    history_.erase(history_.begin(), history_.begin() + ptrdiff_t(drop));
    position_ -= double(drop);
  }
}

}  // namespace meetaudio_dsp
