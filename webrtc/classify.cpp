#include "webrtc/classify.hpp"

namespace webrtc {

DatagramKind classify(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramKind::Unknown;
  uint8_t b = d[0];
  if (b <= 3) return d.size() >= 20 ? DatagramKind::Stun : DatagramKind::Unknown;
  if (b >= 20 && b <= 63) return d.size() >= 13 ? DatagramKind::Dtls : DatagramKind::Unknown;
  if (b >= 128 && b <= 191) {
    if (d.size() < 8) return DatagramKind::Unknown;
    // RTCP packet types 192..223 share the byte that holds marker and payload type in RTP.
    uint8_t pt = d[1];
    if (pt >= 192 && pt <= 223) return DatagramKind::Rtcp;
    return d.size() >= 12 ? DatagramKind::Rtp : DatagramKind::Unknown;
  }
  return DatagramKind::Unknown;
}

}  // namespace webrtc
