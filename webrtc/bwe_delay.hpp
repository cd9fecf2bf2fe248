// The delay-based half of the send estimate: the delay variation between groups of
// packets, a trend detector with an adaptive threshold, and an AIMD controller that works
// on the rate the receiver saw. Arrival times are in the receiver's clock (microseconds);
// only their differences mean anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace webrtc {

enum class BandwidthUsage { Normal, Underusing, Overusing };

namespace bwe {

using Clock = std::chrono::steady_clock;

// One packet the receiver reported as arrived.
struct Acked {
  Clock::time_point sent;
  int64_t arrival_us = 0;
  size_t bytes = 0;
};

// Time differences of two neighbouring packet groups (packets sent within 5 ms).
struct GroupDelta {
  double send_ms = 0, arrival_ms = 0;
  double arrival_at_ms = 0;  // when the later group completed
};

// Packets go in in the order they were sent, so that a group that arrives before the one
// sent ahead of it is a negative delay change (jitter) and not a gap: the changes then sum
// up to the delay itself, and spread cannot pile up as a rising delay.
class InterArrival {
 public:
  std::optional<GroupDelta> add(const Acked& p);

 private:
  struct Group {
    Clock::time_point first_sent, last_sent;
    int64_t last_arrival_us = 0;
  };
  void restart(const Acked& p);
  std::optional<Group> current_, previous_;
};

// Least-squares slope of the smoothed accumulated delay over the group deltas of the last
// 600 ms (at least 5), compared with a threshold that follows the trend (slowly up, faster
// down). That many points keep random spread out of the slope; a queue that builds shows
// within a few of them.
class TrendlineDetector {
 public:
  BandwidthUsage update(const GroupDelta& d);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

 private:
  void adapt_threshold(double modified_trend, double now_ms);
  std::deque<std::pair<double, double>> history_;  // (arrival ms since first, smoothed delay ms)
  std::optional<double> first_arrival_ms_, last_threshold_update_ms_;
  double accumulated_ = 0, smoothed_ = 0, trend_ = 0, previous_trend_ = 0;
  double threshold_ = 12.5;
  double time_over_ms_ = -1;
  int overuse_count_ = 0, deltas_ = 0;
  BandwidthUsage state_ = BandwidthUsage::Normal;
};

// Bits per second over the last 500 ms of arrivals.
class ReceivedRate {
 public:
  void add(int64_t arrival_us, size_t bytes);
  std::optional<uint64_t> bps() const;

 private:
  std::multimap<int64_t, size_t> window_;
  uint64_t bytes_ = 0;
  std::optional<int64_t> latest_us_, since_us_;
};

// Additive increase near the capacity last seen at an overuse, multiplicative (8 % a
// second) away from it, never more than 1.5 times what the receiver got; on overuse down
// to 85 % of the received rate.
class AimdRate {
 public:
  explicit AimdRate(uint64_t initial) : rate_(double(initial)) {}
  void set_bounds(uint64_t minimum, uint64_t maximum);
  void set_rtt(Clock::duration rtt) { rtt_ = rtt; }
  // While overusing the rate goes down at most once a round trip unless the received rate
  // fell under half of it.
  bool time_to_reduce(Clock::time_point now, uint64_t received) const;
  void update(BandwidthUsage usage, std::optional<uint64_t> received, Clock::time_point now);
  uint64_t value() const { return uint64_t(rate_); }

 private:
  enum class State { Hold, Increase, Decrease };
  double near_capacity_increase_per_second() const;
  void learn_capacity(double kbps);
  double capacity_bound(double sign) const;  // +1: upper, -1: lower, kbit/s
  State state_ = State::Hold;
  double rate_;
  double minimum_ = 0, maximum_ = 1e12;
  Clock::duration rtt_ = std::chrono::milliseconds(200);
  Clock::time_point last_change_{};
  std::optional<uint64_t> received_;      // the latest received rate known
  std::optional<double> capacity_kbps_;  // average received rate at overuse
  double deviation_ = 0.4;
};

}  // namespace bwe
}  // namespace webrtc
