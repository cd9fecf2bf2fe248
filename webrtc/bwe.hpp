// The send-bandwidth estimate: seeded with the initial estimate, never above the desired
// send bitrate, capped by the receiver's REMB, lowered on reported loss above 10 % and
// raised by 8 % a second while loss stays under 2 % (the loss-based half of GCC).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace webrtc {

class SendEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMinimum = 50'000;

  SendEstimator(uint64_t initial, uint64_t desired) : loss_based_(initial), desired_(desired) {}
  void set_desired(uint64_t bps) { desired_ = bps; }
  void on_remb(uint64_t bps) { remb_ = bps; }
  // `fraction_lost` as a report block carries it (0..255).
  void on_loss(uint8_t fraction_lost, Clock::time_point now);
  uint64_t value() const;

 private:
  uint64_t loss_based_;
  uint64_t desired_;
  std::optional<uint64_t> remb_;
  std::optional<Clock::time_point> last_increase_;
};

}  // namespace webrtc
