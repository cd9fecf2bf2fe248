#include "webrtc/bwe.hpp"

#include <algorithm>

namespace webrtc {

void SendEstimator::on_loss(uint8_t fraction_lost, Clock::time_point now) {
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
  if (remb_) v = std::min(v, *remb_);
  return std::max(v, kMinimum);
}

}  // namespace webrtc
