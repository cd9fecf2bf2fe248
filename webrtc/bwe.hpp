// The send-bandwidth estimate: the smaller of a loss-based and a delay-based estimate,
// seeded with the initial estimate, never above the desired send bitrate nor under
// 50 kbit/s, and capped by the receiver's REMB. Loss comes from transport-wide feedback
// (from receiver reports until feedback arrives): down by half the loss above 10 %, up 8 %
// a second under 2 %; a packet reported missing counts once it is older than the longest
// delay of the last second, so packets that jitter lets others overtake are no loss.
// Delay comes from the feedback's arrival times (bwe_delay.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "webrtc/bwe_delay.hpp"
#include "webrtc/rtcp.hpp"

namespace webrtc {

class SendEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMinimum = 50'000;

  SendEstimator(uint64_t initial, uint64_t desired);
  void set_desired(uint64_t bps);
  void on_remb(uint64_t bps) { remb_ = bps; }
  void set_rtt(Clock::duration rtt) { delay_.set_rtt(rtt); }
  // A packet left with transport-wide number `seq` (counted on from the first, never
  // wrapping) and `bytes` on the wire.
  void on_sent(uint64_t seq, size_t bytes, Clock::time_point now);
  // Feedback comes from the network: numbers never sent, repeats, reordered and missing
  // feedback are expected and must not move the estimate.
  void on_feedback(const TransportFeedback& fb, Clock::time_point now);
  // Receiver-report loss, `fraction_lost` as a report block carries it (0..255). Ignored
  // once transport-wide feedback has arrived: that reports the same loss per packet.
  void on_loss(uint8_t fraction_lost, Clock::time_point now);

  uint64_t value() const;
  uint64_t loss_based() const { return loss_based_; }
  uint64_t delay_based() const { return delay_.value(); }
  BandwidthUsage usage() const { return trend_.state(); }
  bool has_feedback() const { return feedback_seen_; }

 private:
  enum class Fate : uint8_t { Unreported, Lost, Arrived, NotSent };
  struct Sent {
    Clock::time_point at;
    uint32_t bytes = 0;
    Fate fate = Fate::Unreported;
  };
  void apply_loss(uint8_t fraction_lost, Clock::time_point now);
  void note_delay(int64_t arrival_us, Clock::time_point sent);

  std::deque<Sent> sent_;
  uint64_t first_seq_ = 0;
  std::optional<int64_t> reference_;  // feedback reference time, unwrapped, 64 ms units
  bwe::InterArrival groups_;
  bwe::TrendlineDetector trend_;
  bwe::ReceivedRate received_;
  bwe::AimdRate delay_;
  uint64_t loss_based_;
  uint64_t desired_;
  std::optional<uint64_t> remb_;
  std::optional<Clock::time_point> last_increase_, loss_window_start_;
  uint64_t window_lost_ = 0, window_total_ = 0;
  bool feedback_seen_ = false;
  // (arrival, delay up to the clocks' offset), microseconds: the last second's largest delay
  // at the front. A packet reported missing counts as lost once even that delay has passed.
  std::deque<std::pair<int64_t, int64_t>> delays_;
  int64_t longest_delay_us_ = 0;
};

}  // namespace webrtc
