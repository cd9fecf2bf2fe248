// The voice link's report and switches, one per process (tests may build their own).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace audio {

// Wakes the link's threads that wait for a switch or for their end.
class VoiceWake {
 public:
  void poke() {
    { std::lock_guard l(mu_); }  // a waiter between its look and its sleep gets the signal
    cv_.notify_all();
  }
  // Until `done()` holds; it is asked again after each poke.
  template <class P>
  void wait(P done) {
    std::unique_lock l(mu_);
    cv_.wait(l, done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A switch of the link: setting it wakes the threads that wait for it, which sleep while
// it is off instead of looking every few milliseconds.
class VoiceSwitch {
 public:
  explicit VoiceSwitch(VoiceWake& wake) : wake_(wake) {}
  VoiceSwitch(const VoiceSwitch&) = delete;
  VoiceSwitch& operator=(const VoiceSwitch&) = delete;
  bool load() const { return on_.load(); }
  void store(bool on) {
    on_.store(on);
    wake_.poke();
  }

 private:
  std::atomic<bool> on_{false};
  VoiceWake& wake_;
};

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

  VoiceWake wake;  // before the switches that poke it
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint32_t> mic_level{0};      // 0..100
  std::atomic<uint32_t> speaker_level{0};  // 0..100
  VoiceSwitch mic_on{wake};
  VoiceSwitch speaker_on{wake};

 private:
  mutable std::mutex error_mutex_;
  std::string error_;
};

}  // namespace audio
