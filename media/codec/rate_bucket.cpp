#include "media/codec/rate_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace h264 {

void RateBucket::configure(uint64_t bits_per_second, uint32_t fps, uint32_t base_qp, uint32_t max_qp,
                           uint32_t depth_ms) {
  const uint64_t per_second = std::clamp<uint64_t>(bits_per_second / 8, 1, uint64_t{1} << 40);
  capacity_ = int64_t(std::max<uint64_t>(per_second * std::max<uint32_t>(depth_ms, 1) / 1000, 1));
  credit_ = std::max<int64_t>(int64_t(per_second / std::max<uint32_t>(fps, 1)), 1);
  base_ = std::clamp<uint32_t>(base_qp, 1, 51);
  max_ = std::clamp<uint32_t>(max_qp, 1, 51);
  if (!configured_) {
    level_ = capacity_;
    qp_ = base_;
    configured_ = true;
  }
  level_ = std::min(level_, capacity_);
  qp_ = std::clamp<uint32_t>(qp_, base_, 51);
}

uint32_t RateBucket::next_qp(bool keyframe) const {
  uint32_t q = std::min(qp_, max_);
  if (!keyframe || !last_key_) return q;
  // What the bucket holds, at least one share. Six quantiser steps about halve a picture;
  // towards coarser ones the guess takes twelve (noisy pictures shrink far less): a keyframe
  // that comes out smaller than its room costs a little sharpness for one picture, one that
  // comes out larger costs delay.
  const double room = double(std::max(std::min(level_ + credit_, capacity_), credit_));
  auto expected = [&](uint32_t at) {
    const double steps = double(last_key_->qp) - at;
    return double(last_key_->bytes) * std::exp2(steps / (steps < 0 ? 12 : 6));
  };
  while (q < max_ && expected(q) > room) ++q;
  return q;
}

void RateBucket::spent(size_t bytes, uint32_t qp, bool keyframe) {
  const int64_t cost = int64_t(std::min<size_t>(bytes, size_t{1} << 40));
  if (keyframe) last_key_ = Coded{cost, qp};
  level_ = std::min(level_ + credit_, capacity_) - cost;
  // A bucket run dry climbs fast; one below half by single steps, so a steady stream
  // settles instead of swinging between sharp and coarse pictures. The step back down
  // waits for a picture that cost less than its share: stepping on while a full bucket
  // lasted ran noisy pictures up to several shares each (one step can double them), in
  // bursts that a path at the rate can only queue.
  if (level_ < 0)
    qp_ += 4;
  else if (level_ < capacity_ / 2)
    qp_ += 1;
  else if (level_ > capacity_ * 3 / 4 && qp_ > base_ && cost < credit_)
    qp_ -= 1;
  qp_ = std::clamp<uint32_t>(qp_, base_, 51);
}

}  // namespace h264
