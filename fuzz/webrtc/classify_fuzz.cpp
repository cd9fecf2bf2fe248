#include "net/stun.hpp"
#include "webrtc/classify.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"

// The classifier must send every STUN message of the methods in use (first byte 0..3,
// RFC 7983) to STUN, and every RTP or RTCP datagram to its decoder without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  auto kind = webrtc::classify(d);
  if (size > 0 && data[0] <= 3 && p2p::stun::parse(d) && kind != webrtc::DatagramKind::Stun) __builtin_trap();
  if (kind == webrtc::DatagramKind::Rtp) (void)webrtc::parse_rtp(d);
  if (kind == webrtc::DatagramKind::Rtcp) (void)webrtc::parse_rtcp(d);
  return 0;
}
