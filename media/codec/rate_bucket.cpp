#include "media/codec/rate_bucket.hpp"

#include <algorithm>

namespace h264 {

void RateBucket::configure(uint64_t bits_per_second, uint32_t fps, uint32_t base_qp, uint32_t max_qp) {
  capacity_ = int64_t(std::clamp<uint64_t>(bits_per_second / 8, 1, uint64_t{1} << 40));
  credit_ = std::max<int64_t>(capacity_ / std::max<uint32_t>(fps, 1), 1);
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

uint32_t RateBucket::next_qp() const { return std::min(qp_, max_); }

void RateBucket::spent(size_t bytes) {
  level_ = std::min(level_ + credit_, capacity_) - int64_t(std::min<size_t>(bytes, size_t{1} << 40));
  // A bucket run dry climbs fast; one below half by single steps, so a steady stream
  // settles instead of swinging between sharp and coarse pictures.
  if (level_ < 0)
    qp_ += 4;
  else if (level_ < capacity_ / 2)
    qp_ += 1;
  else if (level_ > capacity_ * 3 / 4 && qp_ > base_)
    qp_ -= 1;
  qp_ = std::clamp<uint32_t>(qp_, base_, 51);
}

}  // namespace h264
