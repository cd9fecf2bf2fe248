#include "webrtc/rtx_budget.hpp"

#include <algorithm>
#include <bitset>
#include <memory>

namespace webrtc {

std::vector<uint16_t> RtxBudget::pick(std::span<const uint16_t> asked, const std::function<RtxMark*(uint16_t)>& held,
                                      Clock::time_point now) {
  if (refilled_ != Clock::time_point{}) {
    double dt = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(limits_.per_second, tokens_ + std::max(0.0, dt) * limits_.per_second);
  }
  refilled_ = now;
  std::vector<uint16_t> out;
  if (tokens_ < 1 || asked.empty()) return out;
  auto seen = std::make_unique<std::bitset<65536>>();
  for (uint16_t s : asked) {
    if (out.size() >= limits_.per_request || tokens_ < 1) break;
    if (seen->test(s)) continue;
    seen->set(s);
    RtxMark* m = held(s);
    if (!m) {
      // Looking for what is gone costs as much as sending: else a request of 15,000
      // numbers not held is 15,000 look-ups for nothing.
      tokens_ -= 1;
      continue;
    }
    if (m->times >= limits_.per_packet) continue;
    if (m->times > 0 && now - m->last < limits_.gap) continue;
    ++m->times;
    m->last = now;
    tokens_ -= 1;
    out.push_back(s);
  }
  return out;
}

}  // namespace webrtc
