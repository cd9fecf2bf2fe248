/*
 * Meters video onto the path by keeping one instant, free_at_, until which the bytes already sent
 * occupy it at the current rate. Packets leave through pop or pass when that instant has come, and
 * each departure, paced or not, pushes it further. Pictures are admitted or refused before any of
 * their packets is queued.
 */
#include "webrtc/pacer.hpp"

#include <algorithm>

namespace webrtc {

Pacer::Pacer(uint64_t rate_bps, std::chrono::milliseconds max_delay, std::chrono::milliseconds burst)
    : rate_(std::max(rate_bps, kMinimumRate)), max_delay_(max_delay), burst_(burst) {}

void Pacer::set_rate(uint64_t bps) { rate_ = std::max(bps, kMinimumRate); }

// 1250 bytes at 1,000,000 bit/s are 10,000 bits and take 10 ms. The minimum rate keeps the divisor
// above zero.
Pacer::Clock::duration Pacer::wire_time(size_t bytes) const {
  return std::chrono::nanoseconds(int64_t(double(bytes) * 8e9 / double(rate_)));
}

// An upper figure for extensions: 4 bytes for the block and 2 per element beside its data, before
// padding.
size_t Pacer::cost(const RtpHeader& h, size_t payload_bytes) {
  size_t header = 12 + 4 * h.csrc.size();
  if (!h.extensions.empty()) {
    header += 4;
    for (const auto& e : h.extensions) header += 2 + e.data.size();
  }
  return header + payload_bytes + kOverhead;
}

size_t Pacer::cost(const PacedPacket& p) {
  // Headroom is not sent as payload, so it is taken off.
  return cost(p.header, p.payload.size() - std::min(p.headroom, p.payload.size()));
}

// With a 5 ms burst, an idle path counts as free since 5 ms ago, so packets worth 5 ms can go out
// back to back.
void Pacer::take(size_t bytes, Clock::time_point now) {
  // After a quiet spell the path allows a short burst, no more.
  free_at_ = std::max(free_at_, now - burst_) + wire_time(bytes);
}

void Pacer::on_unpaced(size_t bytes, Clock::time_point now) { take(bytes, now); }

Pacer::Admit Pacer::push_picture(const std::string& mid, bool keyframe, std::vector<PacedPacket> packets,
                                 Clock::time_point now) {
  if (packets.empty()) return Admit::Queued;
  auto admit = admit_picture(mid, keyframe, now);
  if (admit == Admit::Queued)
    for (auto& p : packets) queue(std::move(p));
  return admit;
}

Pacer::Admit Pacer::admit_picture(const std::string& mid, bool keyframe, Clock::time_point now) {
  auto waiting = waiting_for_keyframe_.find(mid);
  if (waiting != waiting_for_keyframe_.end() && !keyframe) {
    // What follows a dropped picture cannot be decoded without it.
    ++dropped_pictures_;
    if (now - waiting->second < kAskAgain) return Admit::Dropped;
    waiting->second = now;
    return Admit::DroppedAskKeyframe;
  }
  // The wait is what is queued plus what already left but still occupies the path.
  auto busy = free_at_ > now ? free_at_ - now : Clock::duration::zero();
  if (queue_delay() + busy > max_delay_) {
    ++dropped_pictures_;
    waiting_for_keyframe_[mid] = now;
    return Admit::DroppedAskKeyframe;
  }
  if (waiting != waiting_for_keyframe_.end()) waiting_for_keyframe_.erase(waiting);
  return Admit::Queued;
}

bool Pacer::pass(const RtpHeader& header, size_t payload_bytes, Clock::time_point now) {
  if (!empty() || free_at_ > now) return false;
  take(cost(header, payload_bytes), now);
  return true;
}

void Pacer::queue(PacedPacket p) {
  queued_bytes_ += cost(p);
  queue_.push_back(std::move(p));
}

void Pacer::push_retransmission(PacedPacket p) {
  queued_bytes_ += cost(p);
  urgent_.push_back(std::move(p));
}

std::optional<PacedPacket> Pacer::pop(Clock::time_point now) {
  if (empty() || free_at_ > now) return std::nullopt;
  auto& q = urgent_.empty() ? queue_ : urgent_;
  PacedPacket p = std::move(q.front());
  q.pop_front();
  size_t c = cost(p);
  // Clamped so that the unsigned count cannot wrap below zero.
  queued_bytes_ -= std::min(queued_bytes_, c);
  take(c, now);
  return p;
}

std::optional<Pacer::Clock::time_point> Pacer::next_send(Clock::time_point now) const {
  if (empty()) return std::nullopt;
  return std::max(now, free_at_);
}

}  // namespace webrtc
