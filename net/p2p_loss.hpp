// The receiver's loss verdict: one-second windows; five bad windows in a row
// (at least 2 pictures lost and more than 5 % of them) pause the direct path.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace p2p {

struct LossWindow {
  using time_point = base::Clock::time_point;
  static constexpr uint32_t kBadWindowsForPause = 5;

  std::optional<time_point> start;
  uint32_t delivered = 0;
  uint32_t lost = 0;
  uint32_t bad_windows = 0;

  // Adds one turn's counts; true when the verdict says: pause the direct path now.
  bool update(time_point now, uint32_t delivered_now, uint32_t lost_now) {
    delivered += delivered_now;
    lost += lost_now;
    if (!start) start = now;
    if (now - *start < std::chrono::seconds(1)) return false;
    bool bad = lost >= 2 && uint64_t(lost) * 20 > uint64_t(delivered) + lost;
    bad_windows = bad ? bad_windows + 1 : 0;
    start = now;
    delivered = lost = 0;
    if (bad_windows < kBadWindowsForPause) return false;
    bad_windows = 0;
    return true;
  }
};

}  // namespace p2p
