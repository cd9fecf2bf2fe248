// How much a peer sends again on negative acknowledgements: each asked packet once per
// request, a packet at most a few times and not twice within a short gap, at most so
// many per request and per second; a number asked for that is not held costs as much
// as one sent. A request is outside input; one may name 17 packets
// per 4 bytes, and on a relay every peer shares one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace webrtc {

struct RtxLimits {
  std::size_t per_request = 64;
  double per_second = 200;  // sustained, per peer; the burst is the same number
  int per_packet = 3;
  std::chrono::milliseconds gap{100};  // between two sendings of one packet
};

// What a sent packet remembers of its retransmissions.
struct RtxMark {
  int times = 0;
  std::chrono::steady_clock::time_point last{};
};

class RtxBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RtxBudget(RtxLimits limits = {}) : limits_(limits), tokens_(limits.per_second) {}

  // The asked sequence numbers to send again now, in the order asked, each once; `held`
  // gives a packet's mark, none when it is no longer kept. The marks of those picked
  // are updated.
  std::vector<uint16_t> pick(std::span<const uint16_t> asked, const std::function<RtxMark*(uint16_t)>& held,
                             Clock::time_point now);

 private:
  RtxLimits limits_;
  double tokens_;
  Clock::time_point refilled_{};
};

}  // namespace webrtc
