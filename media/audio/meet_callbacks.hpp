// The meeting engine's stream callbacks: the speaker mixes the playout at 48 kHz,
// keeps what it played as the echo reference and logs its sample clock; the
// microphone delivers mono 48-kHz samples into the capture sink. Lost callbacks
// are filled with zeros so the queues stay aligned with real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "media/audio/guarded.hpp"
#include "media/audio/playout.hpp"
#include "media/audio/resampler.hpp"
#include "media/audio/sample_ring.hpp"
#include "platform/audio_device.hpp"


namespace audio {

inline constexpr size_t kMeetQueueCap = 48000;

using CaptureSink = Guarded<std::vector<float>>;
using ReferenceQueue = Guarded<SampleRing>;

struct GapDetector {
  bool started = false;
  double t0 = 0, rate = 48000;
  uint64_t expected = 0;
  double offset = 0, previous_elapsed = 0, average_period = 0;
  uint64_t missing_total = 0;
  uint32_t early_count = 0, gap_count = 0;

  // Frames lost before this callback (0 when none); t in seconds, d frames in this callback.
  uint64_t update(double t, uint64_t d);
};

struct ClockLog {
  explicit ClockLog(base::Clock::time_point start) : start(start) { pairs.lock_anyway()->reserve(2000); }
  Guarded<std::vector<std::pair<double, uint64_t>>> pairs;
  base::Clock::time_point start;
  static void push(ClockLog& log, const base::Clock& clock, uint64_t count);
};

struct MeetSpeakerState {
  std::optional<double> first;
  GapDetector gaps;
  std::shared_ptr<ClockLog> log;
  std::shared_ptr<std::atomic<uint32_t>> gap_counter;
  std::shared_ptr<ReferenceQueue> reference;
  meetaudio_dsp::PlayoutRef playout;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint64_t played = 0;
  uint64_t remainder = 0;
  float last = 0;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // Scratch of one callback, kept so the callback does not allocate once warm.
  std::vector<int16_t> mixed;
  std::vector<float> vals, res;
};

struct MeetMicState {
  std::optional<double> first;
  GapDetector gaps;
  std::vector<float> mono, out;  // kept across callbacks: the callback allocates nothing
  std::shared_ptr<meetaudio_dsp::Resampler> resampler;
  std::shared_ptr<ClockLog> log;
  std::shared_ptr<std::atomic<uint32_t>> gap_counter;
  std::shared_ptr<CaptureSink> sink;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint64_t captured = 0;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// t: the callback's time stamp in seconds of the stream clock.
void meet_out_f32(MeetSpeakerState& s, std::span<float> out, double t);
void meet_in_f32(MeetMicState& s, std::span<const float> in, double t);
void meet_out_error(const audiodev::StreamError& e);
void meet_in_error(const audiodev::StreamError& e);

Result<std::unique_ptr<audiodev::Stream>> build_meet_output(audiodev::Layer& layer, const audiodev::Device& dev,
                                                            const audiodev::StreamConfig& cfg, MeetSpeakerState s);
Result<std::unique_ptr<audiodev::Stream>> build_meet_input(audiodev::Layer& layer, const audiodev::Device& dev,
                                                           const audiodev::StreamConfig& cfg, MeetMicState s);

}  // namespace audio
