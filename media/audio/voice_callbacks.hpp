// The voice link's stream callbacks: the speaker plays the 24-kHz playback queue
// at the device's rate on every channel; the microphone mixes each frame down to
// one 16-bit sample at the device's rate. Device data may be anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "media/audio/guarded.hpp"
#include "platform/audio_device.hpp"

namespace audio {

using PlaybackQueue = Guarded<std::deque<int16_t>>;
using CaptureBuffer = Guarded<std::vector<int16_t>>;

inline constexpr size_t kSpeakerStartFill = 960;  // 40 ms at 24 kHz before the speaker plays

struct VoiceSpeakerState {
  std::shared_ptr<PlaybackQueue> queue;
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  uint32_t rate = 48000;
  uint16_t channels = 1;
};

struct VoiceMicState {
  std::shared_ptr<CaptureBuffer> buffer;
  uint16_t channels = 1;
};

// Exactly n mono samples at the device rate.
std::vector<int16_t> pull_voice_samples(VoiceSpeakerState& s, size_t n);

void voice_out_f32(VoiceSpeakerState& s, std::span<float> out);
void voice_out_i16(VoiceSpeakerState& s, std::span<int16_t> out);
void voice_out_u16(VoiceSpeakerState& s, std::span<uint16_t> out);
void voice_in_f32(VoiceMicState& s, std::span<const float> in);
void voice_in_i16(VoiceMicState& s, std::span<const int16_t> in);
void voice_in_u16(VoiceMicState& s, std::span<const uint16_t> in);
void voice_out_error(const audiodev::StreamError& e);
void voice_in_error(const audiodev::StreamError& e);

// Build a stream of the configuration's format (I16, U16 or F32) with its callbacks.
Result<std::unique_ptr<audiodev::Stream>> build_voice_output(audiodev::Layer& layer, const audiodev::Device& dev,
                                                             const audiodev::StreamConfig& cfg, VoiceSpeakerState s);
Result<std::unique_ptr<audiodev::Stream>> build_voice_input(audiodev::Layer& layer, const audiodev::Device& dev,
                                                            const audiodev::StreamConfig& cfg, VoiceMicState s);

}  // namespace audio
