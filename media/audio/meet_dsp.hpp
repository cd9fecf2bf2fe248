// The cleaning pieces the meeting engine calls. The echo canceller, denoiser,
// voice gate and high-pass filter here are narrow pass-through stand-ins with the
// interfaces the engine needs; the gain control and soft clip are the engine's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meetaudio_dsp {

struct EchoCanceller {
  bool far_end_active = false;
  bool near_end = true;
  std::optional<double> delay_ms;
  // Cleans one microphone block against its reference block.
  void process(std::span<float> mic, std::span<const float> reference);
};

struct Denoiser {
  // Denoises in place; the voice probability of the block.
  float process(std::span<float> block);
};

struct VoiceGate {
  bool voice = true;
  bool first = true;
  float tracker = 0;  // level tracker T
  void apply(std::span<float> block, float p, uint32_t strength, bool closed);
};

// Transposed direct form II; the identity until the filter's figures are set.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
  void process(std::span<float> block);
};

struct MicChain {
  EchoCanceller canceller;
  Denoiser denoiser;
  VoiceGate gate;
  Biquad highpass;
  double drift = 0;  // the built-in path's drift correction c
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
};

std::unique_ptr<WebrtcProcessor> new_processor();
// The suppression level for a strength with processing on: 0..19 → 0, ..39 → 1, ..69 → 2, else 3.
uint8_t suppression_level(uint32_t strength);

}  // namespace meetaudio_dsp
