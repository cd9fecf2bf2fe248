// Clock drift between the meeting speaker and microphone. The "webrtc" path fits
// a line to each stream's sample count over time and resamples the reference by
// the rate ratio once the difference is clearly above its error; the built-in path
// fits the echo delays the canceller tracks and resamples the microphone.
#pragma once

#include <cstdint>
#include <string>

namespace meetaudio_dsp {

struct MicChain;

struct RateEstimator {
  bool started = false;
  double t0 = 0, t_last = 0;
  uint64_t n = 0;
  double m_t = 0, m_s = 0, v_t = 0, c_ts = 0, v_r = 0;
  uint32_t outliers = 0;
};

struct DriftState {
  RateEstimator speaker, microphone;
  uint32_t restarts = 0;
  bool measured = false;
  double drift_ppm = 0, uncertainty_ppm = 0;
  bool decided = false;
  double q = 1.0;  // speaker samples per microphone sample
};

// t: seconds since the logs' common start; s: the stream's 48-kHz sample count.
void feed_speaker(DriftState& d, double t, uint64_t s);
// Also decides whether a correction is in force (q).
void feed_microphone(DriftState& d, double t, uint64_t s);

// "{:+.0} +-{:.0}" of drift and uncertainty, or "-" before a measurement.
std::string drift_text(const DriftState& d);
// "measuring", "not needed" or "corrected".
std::string correction_text(const DriftState& d);

// The built-in path's step before each canceller call: fits the canceller's tracked
// delays and adjusts the microphone drift resampler. True when it changed c.
bool correct_builtin_drift(MicChain& c);

}  // namespace meetaudio_dsp
