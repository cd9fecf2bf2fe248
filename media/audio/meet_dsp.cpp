/*
 * Cleans and levels microphone blocks in place, with state carried from one block to the next. The
 * denoiser runs the Speex preprocessor and returns a voice probability, which the voice gate and
 * the gain control take as their p to decide when to open and when to learn the level. The gate
 * and filter work sample by sample, so their gain and delay values must survive between calls.
 */
#include "media/audio/meet_dsp.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <speex/speex_preprocess.h>

namespace meetaudio_dsp {

Denoiser::Denoiser() : state_(speex_preprocess_state_init(int(kFrame), 48000)), buffer_(kFrame) {
  if (!state_) throw std::bad_alloc();
  int on = 1;
  speex_preprocess_ctl(static_cast<SpeexPreprocessState*>(state_), SPEEX_PREPROCESS_SET_DENOISE, &on);
}

Denoiser::~Denoiser() { speex_preprocess_state_destroy(static_cast<SpeexPreprocessState*>(state_)); }

float Denoiser::process(std::span<float> frame) {
  const size_t n = std::min(frame.size(), kFrame);
  for (size_t i = 0; i < n; ++i) buffer_[i] = int16_t(std::clamp(std::lrint(frame[i] * 32768.0f), -32768L, 32767L));
  // Speex reads a full 480 samples, so a short frame is padded with silence.
  std::fill(buffer_.begin() + ptrdiff_t(n), buffer_.end(), int16_t(0));
  auto* st = static_cast<SpeexPreprocessState*>(state_);
  speex_preprocess_run(st, buffer_.data());
  int percent = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_GET_PROB, &percent);
  const float p = std::clamp(float(percent) / 100.0f, 0.0f, 1.0f);
  if (first) {
    first = false;
    std::fill(frame.begin(), frame.end(), 0.0f);
  } else {
    for (size_t i = 0; i < n; ++i) frame[i] = float(buffer_[i]) * 0.000030517578f;
  }
  return p;
}

void VoiceGate::apply(std::span<float> frame, float p, uint32_t strength, bool closed) {
  if (frame.empty()) return;
  const float r = rms(frame);
  // The tracker falls quickly and rises very slowly, so it settles near the quiet level between
  // words.
  if (first) {
    tracker = r;
    first = false;
  } else if (r < tracker) {
    tracker = 0.15f * r + 0.85f * tracker;
  } else {
    tracker = 0.0005f * r + 0.9995f * tracker;
  }
  const float e = float(strength) / 100.0f;
  // Strength 50 closes to -24 dB, a factor of about 0.063, and needs p above 0.475 to open.
  const float shut = std::pow(10.0f, -(20.0f * e + 14.0f) / 20.0f);
  float f;
  if (closed) {
    hold = 0;
    f = shut;
  } else if (p > 0.45f * e + 0.25f) {
    hold = 30;
    f = 1.0f;
  } else if (hold > 0) {
    --hold;
    // After the last voiced frame the gate stays open for 29 more and closes on the 30th.
    f = hold > 0 ? 1.0f : shut;
  } else {
    f = shut;
  }
  voice = f > 0.5f;
  // Per-sample steps: a full swing takes 384 samples (8 ms at 48 kHz) up and 1920 (40 ms) down,
  // which avoids clicks.
  constexpr float up = 1.0f / 384.0f, down = 1.0f / 1920.0f;
  for (auto& x : frame) {
    if (f > gain) gain = std::min(gain + up, f);
    if (f < gain) gain = std::max(gain - down, f);
    x *= gain;
  }
}

void Biquad::process(std::span<float> block) {
  for (auto& x : block) {
    const float in = x;
    const float y = b0 * in + z1;
    // z1 must take the old z2 before the next line replaces it.
    z1 = b1 * in - a1 * y + z2;
    z2 = b2 * in - a2 * y;
    x = y;
  }
}

float rms(std::span<const float> block) {
  double sum = 0;
  for (float x : block) sum += double(x) * x;
  return float(std::sqrt(sum / double(std::max<size_t>(block.size(), 1))));
}

void automatic_gain(MicChain& c, std::span<float> block, float p) {
  float r = rms(block);
  // Without clear voice the gain stays where it is, so pauses do not pump up the noise.
  if (p > 0.7f && r > 0.0002f) {
    if (c.first_level) {
      c.level = r;
      c.first_level = false;
    } else {
      c.level += 0.08f * (r - c.level);
    }
    float target = std::clamp(20.0f * std::log10(0.1f / std::max(c.level, 0.00001f)), -6.0f, 18.0f);
    // A level of 0.05 aims at about +6 dB, reached from 0 in some 150 voiced blocks; lowering goes
    // nearly four times as fast.
    c.gain_db = c.gain_db > target ? std::max(c.gain_db - 0.15f, target) : std::min(c.gain_db + 0.04f, target);
  }
  const float g = std::pow(10.0f, c.gain_db / 20.0f);
  for (auto& x : block) x *= g;
}

void soft_clip(std::span<float> block) {
  for (auto& x : block) {
    float a = std::fabs(x);
    // The curve meets the straight part at 0.8 with equal slope; an input of 1.0 becomes about
    // 0.95.
    if (a > 0.8f) x = std::copysign(0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f), x);
  }
}

uint8_t suppression_level(uint32_t s) { return s <= 19 ? 0 : s <= 39 ? 1 : s <= 69 ? 2 : 3; }

}  // namespace meetaudio_dsp
