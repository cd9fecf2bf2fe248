/*
 * Parses the input as RTP and as RTCP. An accepted RTP packet must parse again once rebuilt.
 * Accepted RTCP packets are written out again, and transport feedback among them drives a send
 * estimator whose value must stay within its limits.
 */
#include <chrono>

#include "webrtc/bwe.hpp"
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
    // Feedback from the network reaches the send estimate, which must stay in its bounds.
    webrtc::SendEstimator est(2'000'000, 2'500'000);
    auto t = webrtc::SendEstimator::Clock::time_point{} + std::chrono::hours(1);
    // Gives feedback some sent packets to refer to. The numbers run from 65400 to 65599 and pass
    // the 16-bit limit at s = 136.
    for (uint64_t s = 0; s < 200; ++s) est.on_sent(65'400 + s, 1200, t + std::chrono::milliseconds(5 * s));
    for (const auto& p : *r) {
      webrtc::append_rtcp(out, p);
      if (auto* f = std::get_if<webrtc::TransportFeedback>(&p)) est.on_feedback(*f, t += std::chrono::milliseconds(100));
    }
    if (est.value() < webrtc::SendEstimator::kMinimum || est.value() > 2'500'000) __builtin_trap();
  }
  return 0;
}
