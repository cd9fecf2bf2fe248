#include "webrtc/bwe.hpp"

#include <algorithm>
#include <vector>

namespace webrtc {
namespace {

constexpr size_t kSentHistory = 8192;  // packets waiting for their feedback
constexpr auto kLossWindow = std::chrono::seconds(1);
constexpr int64_t kDelayWindowUs = 1'000'000;
constexpr size_t kDelayHistory = 4096;

int64_t micros(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

SendEstimator::SendEstimator(uint64_t initial, uint64_t desired)
    : delay_(initial), loss_based_(initial), desired_(desired) {
  delay_.set_bounds(kMinimum, std::max(desired, kMinimum));
}

void SendEstimator::set_desired(uint64_t bps) {
  desired_ = bps;
  delay_.set_bounds(kMinimum, std::max(bps, kMinimum));
}

void SendEstimator::on_sent(uint64_t seq, size_t bytes, Clock::time_point now) {
  uint64_t next = first_seq_ + sent_.size();
  if (sent_.empty() || seq < first_seq_ || (seq >= next && seq - next > kSentHistory)) {
    sent_.clear();
    first_seq_ = seq;
    next = seq;
  }
  if (seq < next) return;  // already known
  while (next++ < seq) sent_.push_back({now, 0, Fate::NotSent});
  sent_.push_back({now, uint32_t(bytes), Fate::Unreported});
  while (sent_.size() > kSentHistory) {
    sent_.pop_front();
    ++first_seq_;
  }
}

void SendEstimator::on_feedback(const TransportFeedback& fb, Clock::time_point now) {
  if (sent_.empty()) return;
  // The 16-bit base and the 24-bit reference time are taken nearest to what came before.
  int64_t last = int64_t(first_seq_ + sent_.size() - 1);
  int64_t base = last - int16_t(uint16_t(uint16_t(last) - fb.base_seq));
  int64_t ref = fb.reference_time & 0xFFFFFF;
  if (reference_) ref = *reference_ + (int32_t(uint32_t(ref - *reference_) << 8) >> 8);
  reference_ = ref;

  // The arrival of each reported packet; the feedback's newest arrival.
  struct Reported {
    Sent* s;
    std::optional<int64_t> arrival_us;
  };
  std::vector<Reported> reported;
  int64_t arrival_us = ref * 64'000;
  std::optional<int64_t> newest;
  for (size_t i = 0; i < fb.deltas.size(); ++i) {
    int64_t seq = base + int64_t(i);
    if (fb.deltas[i]) arrival_us += int64_t(*fb.deltas[i]) * 250;
    if (seq < int64_t(first_seq_) || seq > last) continue;
    auto& s = sent_[size_t(seq - int64_t(first_seq_))];
    if (s.fate == Fate::NotSent) continue;
    reported.push_back({&s, fb.deltas[i] ? std::optional(arrival_us) : std::nullopt});
    if (fb.deltas[i]) {
      newest = std::max(newest.value_or(arrival_us), arrival_us);
      note_delay(arrival_us, s.at);
    }
  }
  if (reported.empty()) return;
  feedback_seen_ = true;

  std::vector<bwe::Acked> fresh;
  for (auto& [s, arrival] : reported) {
    // Missing only because it is still on its way? Then it tells nothing about loss, and
    // neither does an arrived packet as young: counting only the decided ones keeps jitter,
    // which overtakes packets, from reading as loss.
    const bool decided = newest && *newest - micros(s->at) >= longest_delay_us_;
    if (!arrival) {
      if (s->fate == Fate::Unreported && decided) {
        s->fate = Fate::Lost;
        ++window_lost_;
        ++window_total_;
      }
      continue;
    }
    if (s->fate == Fate::Arrived) continue;  // a repeated report
    if (s->fate == Fate::Lost)
      window_lost_ -= window_lost_ > 0;  // reported lost before, arrived late
    else if (decided)
      ++window_total_;
    s->fate = Fate::Arrived;
    fresh.push_back({s->at, *arrival, s->bytes});
  }

  // In the order they were sent: the delay detector reads delay changes between groups.
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.sent < b.sent; });
  for (const auto& p : fresh) {
    received_.add(p.arrival_us, p.bytes);
    if (auto d = groups_.add(p)) trend_.update(*d);
  }
  if (!fresh.empty()) {
    auto rate = received_.bps();
    auto usage = trend_.state();
    if (usage != BandwidthUsage::Overusing || (rate && delay_.time_to_reduce(now, *rate)))
      delay_.update(usage, rate, now);
  }

  if (!loss_window_start_) loss_window_start_ = now;
  if (now - *loss_window_start_ >= kLossWindow && window_total_ > 0) {
    apply_loss(uint8_t(std::min<uint64_t>(255, window_lost_ * 256 / window_total_)), now);
    window_lost_ = window_total_ = 0;
    loss_window_start_ = now;
  }
}

void SendEstimator::note_delay(int64_t arrival_us, Clock::time_point sent) {
  // The delay up to the clocks' offset; only its largest value over the last second counts
  // (the front of a queue of falling values). A receiver clock that jumps ages entries out.
  const int64_t delay = arrival_us - micros(sent);
  while (!delays_.empty() && delays_.back().second <= delay) delays_.pop_back();
  delays_.emplace_back(arrival_us, delay);
  while (delays_.size() > kDelayHistory || delays_.front().first < arrival_us - kDelayWindowUs ||
         delays_.front().first > arrival_us + kDelayWindowUs)
    delays_.pop_front();
  longest_delay_us_ = delays_.empty() ? delay : delays_.front().second;
}

void SendEstimator::on_loss(uint8_t fraction_lost, Clock::time_point now) {
  if (!feedback_seen_) apply_loss(fraction_lost, now);
}

void SendEstimator::apply_loss(uint8_t fraction_lost, Clock::time_point now) {
  // From the estimate in use: while delay or REMB hold it lower, loss must still lower it.
  loss_based_ = std::min(loss_based_, value());
  double loss = fraction_lost / 256.0;
  if (loss > 0.10) {
    loss_based_ = uint64_t(double(loss_based_) * (1.0 - 0.5 * loss));
  } else if (loss < 0.02) {
    if (last_increase_ && now - *last_increase_ < std::chrono::seconds(1)) return;
    last_increase_ = now;
    loss_based_ = uint64_t(double(loss_based_) * 1.08) + 1000;
  }
  loss_based_ = std::clamp(loss_based_, kMinimum, std::max(desired_, kMinimum));
}

uint64_t SendEstimator::value() const {
  uint64_t v = std::min(loss_based_, desired_);
  if (feedback_seen_) v = std::min(v, delay_.value());  // no arrival times, no delay-based limit
  if (remb_) v = std::min(v, *remb_);
  return std::max(v, kMinimum);
}

}  // namespace webrtc
