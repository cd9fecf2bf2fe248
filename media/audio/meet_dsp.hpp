// The cleaning pieces of the meeting microphone: the built-in echo canceller, the
// denoiser and voice gate, the high-pass filter and the built-in path's drift
// resampler, gathered in `MicChain`; the gain control and soft clip are the engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/audio/echo_canceller.hpp"
#include "media/audio/resampler.hpp"

namespace meetaudio_dsp {

// Noise suppression on 480-sample frames in the 16-bit range; the first frame is muted.
class Denoiser {
 public:
  Denoiser();
  ~Denoiser();
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;
  // Denoises in place; the voice probability of the frame (0..1).
  float process(std::span<float> frame);
  bool first = true;

 private:
  void* state_;
  std::vector<int16_t> buffer_;
};

struct VoiceGate {
  float tracker = 0;  // level tracker T
  bool first = true;
  float gain = 1.0f;
  uint32_t hold = 0;
  bool voice = true;
  void apply(std::span<float> frame, float p, uint32_t strength, bool closed);
};

// Transposed direct form II, single precision; the engine's 80-Hz high-pass at 48 kHz.
struct Biquad {
  float b0 = 0.99262255f, b1 = -1.9852451f, b2 = 0.99262255f, a1 = -1.9851906f, a2 = 0.9852994f;
  float z1 = 0, z2 = 0;
  void process(std::span<float> block);
};

struct MicChain {
  EchoCanceller canceller;
  Denoiser denoiser;
  VoiceGate gate;
  Biquad highpass;
  // The built-in path's drift correction: resampler, its buffers and count, and c.
  Resampler drift_resampler{48000, 0.97};
  std::vector<float> drift_in, drift_out;
  uint64_t drift_count = 0;
  double drift = 0;
  uint64_t frames = 0;
  // Automatic gain.
  float gain_db = 0, level = 0;
  bool first_level = true;
};

// Raises or lowers the block towards -20 dBFS of voice; p is the voice probability.
void automatic_gain(MicChain& c, std::span<float> block, float p);
// Above 0.8 the samples bend softly towards 1.
void soft_clip(std::span<float> block);
// The root mean square of a block (divided by at least 1).
float rms(std::span<const float> block);

// The audio-processing platform of the "webrtc" path.
class WebrtcProcessor {
 public:
  virtual ~WebrtcProcessor() = default;
  virtual void render(std::span<const float> block) = 0;
  virtual void capture(std::span<float> block) = 0;
  // 0..3, or 255 for noise suppression and gain control off.
  virtual void set_suppression(uint8_t level) = 0;
  virtual std::optional<double> erle_db() = 0;
  virtual std::optional<int> delay_ms() = 0;
  uint8_t level = 2;
  // Converts the reference to the microphone's clock; its step is the drift correction.
  Resampler render_drift{48000, 1.0};
  std::vector<float> resampled;
};

// The suppression level for a strength with processing on: 0..19 → 0, ..39 → 1, ..69 → 2, else 3.
uint8_t suppression_level(uint32_t strength);

}  // namespace meetaudio_dsp
