#include "media/audio/meet_dsp.hpp"

#include <algorithm>
#include <cmath>

namespace meetaudio_dsp {

void EchoCanceller::process(std::span<float>, std::span<const float>) {}

float Denoiser::process(std::span<float>) { return 1.0f; }

void VoiceGate::apply(std::span<float> block, float p, uint32_t, bool closed) {
  float r = rms(block);
  if (first) {
    tracker = r;
    first = false;
  } else {
    tracker = r < tracker ? 0.15f * r + 0.85f * tracker : 0.0005f * r + 0.9995f * tracker;
  }
  voice = p > 0.5f && !closed;
  if (closed) std::fill(block.begin(), block.end(), 0.0f);
}

void Biquad::process(std::span<float> block) {
  for (auto& x : block) {
    double in = x;
    double y = b0 * in + z1;
    z1 = b1 * in - a1 * y + z2;
    z2 = b2 * in - a2 * y;
    x = float(y);
  }
}

float rms(std::span<const float> block) {
  double sum = 0;
  for (float x : block) sum += double(x) * x;
  return float(std::sqrt(sum / double(std::max<size_t>(block.size(), 1))));
}

void automatic_gain(MicChain& c, std::span<float> block, float p) {
  float r = rms(block);
  if (p > 0.7f && r > 0.0002f) {
    if (c.first_level) {
      c.level = r;
      c.first_level = false;
    } else {
      c.level += 0.08f * (r - c.level);
    }
    float target = std::clamp(20.0f * std::log10(0.1f / std::max(c.level, 0.00001f)), -6.0f, 18.0f);
    c.gain_db = c.gain_db > target ? std::max(c.gain_db - 0.15f, target) : std::min(c.gain_db + 0.04f, target);
  }
  const float g = std::pow(10.0f, c.gain_db / 20.0f);
  for (auto& x : block) x *= g;
}

void soft_clip(std::span<float> block) {
  for (auto& x : block) {
    float a = std::fabs(x);
    if (a > 0.8f) x = std::copysign(0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f), x);
  }
}

uint8_t suppression_level(uint32_t s) { return s <= 19 ? 0 : s <= 39 ? 1 : s <= 69 ? 2 : 3; }

}  // namespace meetaudio_dsp
