// What a listener hears of a steady 440 Hz tone, in 10 ms windows of 48 kHz mono: each
// window's level and phase against a free-running 440 Hz reference. A steady tone keeps
// its level and advances its phase evenly; a window that went missing, came twice, was
// concealed or played into a gap shows as a level drop or a jump of the phase.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonecheck {

inline constexpr size_t kWindow = 480;  // 10 ms
inline constexpr double kRate = 48000, kTone = 440;

struct Report {
  size_t windows = 0;       // analysed
  size_t quiet = 0;         // below -20 dB of the tone's level
  size_t jumps = 0;         // the phase jumped: dropped, repeated or made-up sound
  double level = 0;         // the tone's amplitude (median of the windows)
  double quietest_db = 0;   // the weakest window against the level
  std::vector<size_t> disturbed;  // window numbers, quiet or jumped
  size_t bad() const { return disturbed.size(); }
  std::string text() const {
    return std::to_string(bad()) + " of " + std::to_string(windows) + " windows disturbed (" +
           std::to_string(quiet) + " quiet, " + std::to_string(jumps) + " phase jumps), weakest " +
           std::to_string(quietest_db) + " dB, level " + std::to_string(level);
  }
};

// The first window whose amplitude passes `threshold`; none when the tone never comes.
inline std::optional<size_t> onset(const std::vector<int16_t>& s, double threshold = 1000) {
  for (size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kWindow; ++i) sum += double(s[i]) * s[i];
    if (std::sqrt(2 * sum / kWindow) > threshold) return at;
  }
  return std::nullopt;
}

// Windows of `s` from sample `from` on, `count` of them (fewer when the samples end).
inline Report analyse(const std::vector<int16_t>& s, size_t from, size_t count) {
  Report r;
  const double w = 2 * M_PI * kTone / kRate;
  std::vector<double> amp;
  std::vector<double> phase;
  for (size_t k = 0; k < count && from + (k + 1) * kWindow <= s.size(); ++k) {
    std::complex<double> acc = 0;
    const size_t at = from + k * kWindow;
    for (size_t i = at; i < at + kWindow; ++i) acc += double(s[i]) * std::polar(1.0, -w * double(i));
    amp.push_back(2 * std::abs(acc) / kWindow);
    phase.push_back(std::arg(acc));
  }
  r.windows = amp.size();
  if (amp.empty()) return r;
  std::vector<double> sorted = amp;
  std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
  r.level = sorted[sorted.size() / 2];
  // A tone a little off 440 Hz turns its phase by the same step every window.
  std::vector<double> steps;
  auto wrap = [](double a) { return std::remainder(a, 2 * M_PI); };
  for (size_t k = 1; k < phase.size(); ++k) steps.push_back(wrap(phase[k] - phase[k - 1]));
  double step = 0;
  if (!steps.empty()) {
    std::vector<double> st = steps;
    std::nth_element(st.begin(), st.begin() + long(st.size() / 2), st.end());
    step = st[st.size() / 2];
  }
  r.quietest_db = 0;
  for (size_t k = 0; k < amp.size(); ++k) {
    const double db = 20 * std::log10(std::max(amp[k], 1e-9) / std::max(r.level, 1e-9));
    r.quietest_db = std::min(r.quietest_db, db);
    const bool quiet = db < -20;
    const bool jump = k > 0 && std::abs(wrap(steps[k - 1] - step)) > 0.5;
    r.quiet += quiet;
    r.jumps += jump && !quiet;
    if (quiet || jump) r.disturbed.push_back(k);
  }
  return r;
}

}  // namespace tonecheck
