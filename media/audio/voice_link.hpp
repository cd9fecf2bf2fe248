// The session voice link: a microphone thread that sends 20-ms ADPCM packets as
// `Audio` messages through the session's sender, a speaker thread that plays what
// the session hands back, both reporting through the process's VoiceStatus.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "media/audio/voice_callbacks.hpp"
#include "app/voice_status.hpp"
#include "proto/msg.hpp"

namespace audio {

using VoiceSender = std::shared_ptr<std::function<void(proto::Msg)>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Open the speaker / microphone by the chosen names and run until the stop flag;
// an error text when the device cannot be opened or started. Both wait for their switch
// (or the stop flag) to be set through `status`, and the speaker for the stop flag after,
// so whoever sets the flag pokes `status.wake`.
std::optional<std::string> run_speaker(const StopFlag& stop, VoiceStatus& status,
                                       const std::shared_ptr<PlaybackQueue>& queue);
std::optional<std::string> run_microphone(const StopFlag& stop, VoiceStatus& status, const VoiceSender& sender,
                                          base::Clock& clock);

// The received voice as a WAV file (VN_AUDIO_DUMP); the header is written at the end.
struct WavDump {
  std::string path;
  std::FILE* file = nullptr;
  uint32_t samples = 0;
  WavDump() = default;
  WavDump(const WavDump&) = delete;
  WavDump& operator=(const WavDump&) = delete;
  ~WavDump() {
    if (file) std::fclose(file);
  }
};

class VoiceLink {
 public:
  // Ends the link: sets the stop flag and finishes the dump file's header.
  ~VoiceLink();
  VoiceLink(const VoiceLink&) = delete;
  VoiceLink& operator=(const VoiceLink&) = delete;

  const std::shared_ptr<PlaybackQueue>& playback_queue() const { return queue_; }
  const std::shared_ptr<VoiceStatus>& status() const { return status_; }
  // Threads of the link that have not ended yet (they end after the handle is dropped).
  std::shared_ptr<std::atomic<int>> threads() const { return threads_; }

 private:
  VoiceLink() = default;
  friend std::unique_ptr<VoiceLink> start_voice(std::shared_ptr<VoiceStatus>, VoiceSender, std::shared_ptr<base::Clock>);
  friend void play_voice_packet(VoiceLink&, uint32_t, std::span<const uint8_t>);

  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PlaybackQueue> queue_ = std::make_shared<PlaybackQueue>();
  std::shared_ptr<VoiceStatus> status_;
  std::shared_ptr<Guarded<std::unique_ptr<WavDump>>> dump_ = std::make_shared<Guarded<std::unique_ptr<WavDump>>>();
  std::shared_ptr<std::atomic<int>> threads_ = std::make_shared<std::atomic<int>>(0);
};

// Starts a link; device trouble shows later in status->error().
std::unique_ptr<VoiceLink> start_voice(std::shared_ptr<VoiceStatus> status, VoiceSender sender,
                                       std::shared_ptr<base::Clock> clock = base::system_clock());
// One received `Audio` message; `data` comes from the network and may be anything.
void play_voice_packet(VoiceLink& link, uint32_t seq, std::span<const uint8_t> data);
// A sender that collects the data of every `Audio` message (the loop test plays them back).
VoiceSender collecting_sender(std::shared_ptr<Guarded<std::vector<std::vector<uint8_t>>>> list);

}  // namespace audio
