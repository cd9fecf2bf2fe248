#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  if (auto p = webrtc::parse_rtp(d)) {
    auto wire = webrtc::build_rtp(p->header, p->payload);
    if (!webrtc::parse_rtp(wire)) __builtin_trap();
  }
  if (auto r = webrtc::parse_rtcp(d)) {
    std::vector<uint8_t> out;
    for (const auto& p : *r) webrtc::append_rtcp(out, p);
  }
  return 0;
}
