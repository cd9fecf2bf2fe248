// The meeting audio engine: plays the remote voices from the playout, records the
// chosen microphone along the capture path the echo mode asks for, cleans it in
// 10-ms blocks and hands out 20-ms frames of 960 samples (48 kHz mono).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "media/audio/meet_callbacks.hpp"
#include "media/audio/meet_dsp.hpp"
#include "media/audio/playout.hpp"

namespace meetaudio_webrtc {

enum class EchoMode : uint8_t { Auto = 0, Windows = 1, Webrtc = 2, Brenvik = 3 };
enum class CapturePath : uint8_t { WindowsApo = 0, WindowsDsp = 1, Webrtc = 2, Brenvik = 3 };

// "auto", "windows", "webrtc", "brenvik".
std::string_view mode_name(uint8_t mode);
// "windows-apo", "windows-dsp", "webrtc", "brenvik".
std::string_view path_name(uint8_t path);
// The byte stored in `canceller_request` for a mode (and the path a byte requests): 0, 1, 3, 2.
constexpr uint8_t swap_code(uint8_t m) { return m == 2 ? 3 : m == 3 ? 2 : m; }
// The capture path a request byte asks for; bytes above 3 ask for "windows-apo".
constexpr uint8_t requested_path(uint8_t byte) { return byte < 4 ? swap_code(byte) : 0; }

struct CaptureStatus {
  std::string fallback;
  uint8_t mode = 2;
  uint8_t canceller = 3;
};

using Frame = std::vector<int16_t>;
inline constexpr size_t kFrameSamples = 960;
inline constexpr size_t kBlockSamples = 480;
inline constexpr size_t kMaxQueuedFrames = 50;

// Frames for the meeting side: at most 50 wait (one second); the oldest go first.
class FrameQueue {
 public:
  void push(Frame f);
  std::optional<Frame> pop_for(std::chrono::milliseconds wait);
  size_t size();
  void close();
  bool closed();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Frame> q_;
  bool closed_ = false;
};

// The cells the engine shares with the meeting side.
struct MeetCells {
  std::string mic_name, speaker_name;
  meetaudio_dsp::PlayoutRef playout = meetaudio_dsp::make_playout();
  std::atomic<bool> mute{false};
  std::atomic<bool> voice_processing{true};
  std::atomic<uint32_t> strength{45};
  std::atomic<bool> voice_active{true};
  std::atomic<uint32_t> noise_floor{0};
  // While set, frames go here instead of `frames`; false means it could not take the frame.
  audio::Guarded<std::function<bool(Frame)>> frame_sink;
  std::atomic<uint32_t> mic_level{0};
  std::atomic<bool> stop{false};
  std::atomic<uint8_t> canceller_request{3};
  audio::Guarded<CaptureStatus> status;
  // Set once the engine thread has closed its streams and ended.
  std::atomic<bool> ended{false};
};

// One system echo-cancellation capture: the thread reports once through `report`
// (empty: started), then fills the sink until `stop`, and puts a later failure into `error`.
struct SysCaptureJob {
  std::function<void(std::optional<std::string>)> report;
  std::string mic_name, speaker_name;
  std::shared_ptr<audio::CaptureSink> sink;
  size_t sink_cap = 48000;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<audio::Guarded<std::optional<std::string>>> error;
  // The layer's handle of this process's speaker stream, which the path may move.
  std::optional<uint32_t> speaker_stream;
};
using SysCaptureBody = std::function<void(SysCaptureJob)>;

struct SystemCapture {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<audio::Guarded<std::optional<std::string>>> error;
  std::thread thread;
  SystemCapture() = default;
  SystemCapture(SystemCapture&&) = default;
  SystemCapture& operator=(SystemCapture&&) = default;
  ~SystemCapture();
};

struct Capture {
  std::unique_ptr<audiodev::Stream> stream;
  std::string fallback;
  uint8_t mode = 3;
  uint8_t path = 3;
  std::unique_ptr<SystemCapture> system;
  std::shared_ptr<meetaudio_dsp::Resampler> resampler;
};

// What the engine takes from around it; every member has a working default.
struct EngineEnv {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // The meeting client's echo mode (0..3).
  std::function<uint8_t()> echo_mode;
  // The text for a capture status ("canceller {} (mode {}…)").
  std::function<std::string(const CaptureStatus&)> describe;
  // The thread bodies of the two system paths.
  SysCaptureBody apo_body, dsp_body;
  // Where the engine's diagnostic lines go (standard error).
  std::function<void(const std::string&)> log;
  std::chrono::nanoseconds setup_timeout = std::chrono::seconds(5);
};

// The process's defaults: the echo mode and the describer once the meeting side sets them.
EngineEnv& default_env();
std::string describe_status(const CaptureStatus& s);

class MeetAudio {
 public:
  ~MeetAudio();
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<MeetCells> cells;
  const std::string& mic_name() const { return cells->mic_name; }
  const std::string& speaker_name() const { return cells->speaker_name; }
};

// Starts the engine on the named devices (empty or absent: the defaults).
Result<std::unique_ptr<MeetAudio>> start(std::optional<std::string> mic, std::optional<std::string> speaker,
                                         const EngineEnv& env = default_env());

// The built-in path's alignment of the speaker reference with the microphone.
struct ReferenceAlign {
  bool synced = false, zero_mode = false;
  std::optional<base::Clock::time_point> underrun_since;
  uint64_t resyncs = 0, zero_blocks = 0;
};
// One reference block of 480 samples from the queue (trimmed as the rules say), 480 zeros in
// zero mode, or false while the speaker has not delivered yet (the caller waits 2 ms).
bool reference_block(ReferenceAlign& a, audio::SampleRing& queue, base::Clock::time_point now, std::vector<float>& out);

// The pieces of the engine, reachable for tests.
Result<SystemCapture> spawn_system_capture(uint8_t path, const std::string& mic, const std::string& spk,
                                           std::shared_ptr<audio::CaptureSink> sink, const EngineEnv& env,
                                           std::optional<uint32_t> speaker_stream = std::nullopt);
struct MicInputs {
  std::shared_ptr<audio::CaptureSink> sink;
  std::shared_ptr<std::atomic<uint32_t>> gap_counter;
  std::shared_ptr<audio::ClockLog> log;
  std::optional<uint32_t> speaker_stream;
};
Result<Capture> open_microphone(uint8_t path, audiodev::Layer& layer, const audiodev::Device& mic,
                                const std::string& mic_name, const std::string& spk_name, const MicInputs& in,
                                const EngineEnv& env);

}  // namespace meetaudio_webrtc
