// The voice link's report and switches, one per process (tests may build their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace audio {

struct VoiceStatus {
  // The last failure of the speaker or microphone side; written by the link, never cleared.
  std::string error() const {
    std::lock_guard l(error_mutex_);
    return error_;
  }
  void set_error(std::string text) {
    std::lock_guard l(error_mutex_);
    error_ = std::move(text);
  }

  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint32_t> mic_level{0};      // 0..100
  std::atomic<uint32_t> speaker_level{0};  // 0..100
  std::atomic<bool> mic_on{false};
  std::atomic<bool> speaker_on{false};

 private:
  mutable std::mutex error_mutex_;
  std::string error_;
};

}  // namespace audio
