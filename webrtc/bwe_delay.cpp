/*
 * Turns packet arrival times into an overuse signal and a send rate. InterArrival collects packets
 * sent close together into groups and yields how send and arrival spacing changed between groups;
 * TrendlineDetector accumulates the differences and compares their slope with an adaptive
 * threshold. ReceivedRate measures throughput over a sliding window, and AimdRate uses it with the
 * detector's state to raise, hold or cut the rate. SendEstimator::on_feedback passes results from
 * one to the next and feeds packets sorted by send time.
 */
#include "webrtc/bwe_delay.hpp"

#include <algorithm>
#include <cmath>

namespace webrtc::bwe {
namespace {

constexpr auto kGroupSpan = std::chrono::milliseconds(5);
constexpr double kClockJumpMs = 3000;  // a group delta this far off means the receiver's clock jumped
constexpr double kTrendSpanMs = 600;
constexpr size_t kTrendMaxPoints = 1000, kTrendMinPoints = 5;
constexpr double kSmoothing = 0.9, kThresholdGain = 4;
constexpr int64_t kRateWindowUs = 500'000, kRateMinSpanUs = 200'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Least-squares slope. Points (0,0), (10,1), (20,2) give 20 / 200 = 0.1. There is none when all x
// are equal.
std::optional<double> slope(const std::deque<std::pair<double, double>>& points) {
  double xs = 0, ys = 0;
  for (auto [x, y] : points) xs += x, ys += y;
  double xm = xs / double(points.size()), ym = ys / double(points.size());
  double num = 0, den = 0;
  for (auto [x, y] : points) {
    num += (x - xm) * (y - ym);
    den += (x - xm) * (x - xm);
  }
  if (den == 0) return std::nullopt;
  return num / den;
}

}  // namespace

void InterArrival::restart(const Acked& p) { current_ = Group{p.sent, p.sent, p.arrival_us}; }

// A delta appears only when a packet opens a new group, and then compares the two groups before
// it. Last packets sent 20 ms apart and arriving 25 ms apart give {20, 25}: the queue grew by 5
// ms.
std::optional<GroupDelta> InterArrival::add(const Acked& p) {
  if (!current_) {
    restart(p);
    return std::nullopt;
  }
  if (p.sent < current_->first_sent) return std::nullopt;  // sent before its group: reordered
  if (p.sent - current_->first_sent <= kGroupSpan) {
    current_->last_sent = std::max(current_->last_sent, p.sent);
    current_->last_arrival_us = std::max(current_->last_arrival_us, p.arrival_us);
    return std::nullopt;
  }
  std::optional<GroupDelta> out;
  if (previous_) {
    double send_ms = ms(current_->last_sent - previous_->last_sent);
    double arrival_ms = double(current_->last_arrival_us - previous_->last_arrival_us) / 1000.0;
    if (std::abs(arrival_ms - send_ms) >= kClockJumpMs) {
      // Both groups are dropped so that no later delta spans the jump.
      previous_.reset();
      restart(p);
      return std::nullopt;
    }
    out = GroupDelta{send_ms, arrival_ms, double(current_->last_arrival_us) / 1000.0};
  }
  previous_ = current_;
  restart(p);
  return out;
}

BandwidthUsage TrendlineDetector::update(const GroupDelta& d) {
  deltas_ = std::min(deltas_ + 1, 1000);
  if (!first_arrival_ms_) first_arrival_ms_ = d.arrival_at_ms;
  // Only differences are summed, so the offset between the two clocks cancels out.
  accumulated_ += d.arrival_ms - d.send_ms;
  smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
  const double at = d.arrival_at_ms - *first_arrival_ms_;
  history_.emplace_back(at, smoothed_);
  // Points older than 600 ms go, but five stay, so a slow sender still has a slope.
  while (history_.size() > kTrendMaxPoints || (history_.size() > kTrendMinPoints && history_.front().first < at - kTrendSpanMs))
    history_.pop_front();
  // A few deltas already show a steep queue (the gain below grows with their number), so a
  // sender without pacing, whose pictures leave as one group each, is not left waiting for 20.
  if (history_.size() >= kTrendMinPoints)
    if (auto s = slope(history_)) trend_ = *s;

  if (deltas_ < 2) return state_ = BandwidthUsage::Normal;
  // The gain grows with the evidence: a slope of 0.05 counts as 2 after 10 deltas and as 12 from
  // 60 on.
  double modified = double(std::min(deltas_, 60)) * trend_ * kThresholdGain;
  if (modified > threshold_) {
    // Negative means the last delta was not over; the first one over counts half. At 20 ms spacing
    // the time is 10, then 30, so the second can signal overuse. Until then state_ keeps its
    // earlier value.
    time_over_ms_ = time_over_ms_ < 0 ? d.send_ms / 2 : time_over_ms_ + d.send_ms;
    // A single steep delta is noise; the trend has to hold and keep rising.
    if (++overuse_count_ > 1 && time_over_ms_ > 10 && trend_ >= previous_trend_) {
      time_over_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::Overusing;
    }
  } else {
    time_over_ms_ = -1;
    overuse_count_ = 0;
    state_ = modified < -threshold_ ? BandwidthUsage::Underusing : BandwidthUsage::Normal;
  }
  previous_trend_ = trend_;
  // Adapted after the comparison, so a delta is judged by the threshold that stood before it.
  adapt_threshold(modified, d.arrival_at_ms);
  return state_;
}

void TrendlineDetector::adapt_threshold(double modified, double now_ms) {
  if (!last_threshold_update_ms_) last_threshold_update_ms_ = now_ms;
  double m = std::abs(modified);
  // A spike far above the threshold (a sudden route change) must not drag it up.
  if (m > threshold_ + 15) {
    // The time still moves on, or the next update would count the spike's interval as well.
    last_threshold_update_ms_ = now_ms;
    return;
  }
  // Falls faster than it rises. From 12 over 10 ms, a value of 6 lowers it to 9.66 and a value of
  // 18 raises it to 12.522.
  double k = m < threshold_ ? 0.039 : 0.0087;
  // Arrivals that go backwards count as 0 ms, long pauses as 100 ms.
  double dt = std::clamp(now_ms - *last_threshold_update_ms_, 0.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (m - threshold_) * dt, 6.0, 600.0);
  last_threshold_update_ms_ = now_ms;
}

void ReceivedRate::add(int64_t arrival_us, size_t bytes) {
  if (latest_us_ && std::abs(arrival_us - *latest_us_) > int64_t(kClockJumpMs * 1000)) {
    window_.clear();
    bytes_ = 0;
    latest_us_.reset();
  }
  if (!latest_us_) since_us_ = arrival_us;
  latest_us_ = std::max(latest_us_.value_or(arrival_us), arrival_us);
  // The earliest arrival since the last restart; bps() needs it while the window is not yet full.
  since_us_ = std::min(*since_us_, arrival_us);
  if (arrival_us <= *latest_us_ - kRateWindowUs) return;
  window_.emplace(arrival_us, bytes);
  bytes_ += bytes;
  while (!window_.empty() && window_.begin()->first <= *latest_us_ - kRateWindowUs) {
    bytes_ -= window_.begin()->second;
    window_.erase(window_.begin());
  }
}

std::optional<uint64_t> ReceivedRate::bps() const {
  if (!latest_us_) return std::nullopt;
  // Divides by the time covered so far, at most 500 ms: 25,000 bytes over 250 ms are 800,000
  // bit/s. Under 200 ms there is no rate, as a short burst would read far too high.
  int64_t span = std::min(kRateWindowUs, *latest_us_ - *since_us_);
  if (span < kRateMinSpanUs) return std::nullopt;
  return uint64_t(double(bytes_) * 8 * 1e6 / double(span));
}

void AimdRate::set_bounds(uint64_t minimum, uint64_t maximum) {
  minimum_ = double(minimum);
  // Keeps the bounds in order, which std::clamp requires.
  maximum_ = double(std::max(minimum, maximum));
  rate_ = std::clamp(rate_, minimum_, maximum_);
}

// Lets a cut take effect before the next: one round trip, held within 10 to 200 ms, must pass
// unless less than half the rate arrives.
bool AimdRate::time_to_reduce(Clock::time_point now, uint64_t received) const {
  using namespace std::chrono_literals;
  if (now - last_change_ >= std::clamp<Clock::duration>(rtt_, 10ms, 200ms)) return true;
  return double(received) < rate_ / 2;
}

double AimdRate::near_capacity_increase_per_second() const {
  // About one packet more per response time, at 30 pictures a second.
  double bits_per_frame = rate_ / 30;
  double packets = std::max(1.0, std::ceil(bits_per_frame / (1200 * 8)));
  double response_s = std::chrono::duration<double>(rtt_).count() + 0.1;
  // Example: 1,200,000 bit/s is 40,000 bits a picture in 5 packets, so 8,000 bits each; with an
  // rtt of 100 ms that is 40,000 bit/s more per second.
  return std::max(4000.0, bits_per_frame / packets / response_s);
}

void AimdRate::learn_capacity(double kbps) {
  constexpr double a = 0.05;
  capacity_kbps_ = capacity_kbps_ ? (1 - a) * *capacity_kbps_ + a * kbps : kbps;
  double err = *capacity_kbps_ - kbps;
  // Squared error relative to the capacity. From 1000 with deviation 0.4, a sample of 900 gives
  // capacity 995 and deviation about 0.83.
  deviation_ = std::clamp((1 - a) * deviation_ + a * err * err / std::max(*capacity_kbps_, 1.0), 0.4, 2.5);
}

double AimdRate::capacity_bound(double sign) const {
  double c = capacity_kbps_.value_or(0);
  // Three deviations to either side: capacity 1000 with deviation 0.4 gives 940 and 1060.
  return std::max(0.0, c + sign * 3 * std::sqrt(deviation_ * c));
}

void AimdRate::update(BandwidthUsage usage, std::optional<uint64_t> received, Clock::time_point now) {
  if (received) received_ = received;
  switch (usage) {
    case BandwidthUsage::Overusing: state_ = State::Decrease; break;
    case BandwidthUsage::Underusing: state_ = State::Hold; break;  // the queue drains: wait
    case BandwidthUsage::Normal:
      if (state_ == State::Hold) {
        state_ = State::Increase;
        // Restarts the clock, so time spent holding does not count as growth.
        last_change_ = now;
      }
      break;
  }
  double rate = rate_;
  if (state_ == State::Increase && received_) {
    // Throughput above the upper bound disproves the learned capacity; growth turns from additive
    // back to 8 % a second.
    if (capacity_kbps_ && double(*received_) / 1000 > capacity_bound(+1)) capacity_kbps_.reset();
    double dt = std::min(std::chrono::duration<double>(now - last_change_).count(), 1.0);
    rate += capacity_kbps_ ? dt * near_capacity_increase_per_second()
                           : std::max(rate_ * (std::pow(1.08, dt) - 1), 1000.0);
    // Growth needs traffic that shows it: a quiet sender keeps its rate but does not raise it.
    // Time held back that way still counts once the traffic shows more.
    double limit = 1.5 * double(*received_) + 10'000;
    if (rate > limit) rate = std::max(rate_, limit);
    if (rate != rate_) last_change_ = now;
  } else if (state_ == State::Decrease) {
    double got = double(received_.value_or(uint64_t(rate_)));
    double lowered = 0.85 * got;
    // Traffic above the rate can put 85 % of it over the rate as well. At rate 1,000,000 with
    // 1,300,000 received that is 1,105,000, so a learned 1000 kbit/s is used instead and gives
    // 850,000. The min below keeps a cut from ever raising the rate.
    if (lowered > rate_ && capacity_kbps_) lowered = 0.85 * *capacity_kbps_ * 1000;
    rate = std::min(rate_, lowered);
    // Must come before learn_capacity: after the reset the new sample is taken whole instead of
    // weighing 5 %.
    if (capacity_kbps_ && got / 1000 < capacity_bound(-1)) capacity_kbps_.reset();
    learn_capacity(got / 1000);
    // One signal makes one cut; growth resumes with the next Normal.
    state_ = State::Hold;
    last_change_ = now;
  }
  rate_ = std::clamp(rate, minimum_, maximum_);
}

}  // namespace webrtc::bwe
