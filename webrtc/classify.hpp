// Which protocol a datagram on the media socket belongs to (RFC 7983 demultiplexing).
// Datagrams come from the network: anything unrecognised is Unknown and gets dropped.
#pragma once

#include <cstdint>
#include <span>

namespace webrtc {

enum class DatagramKind { Unknown, Stun, Dtls, Rtp, Rtcp };

DatagramKind classify(std::span<const uint8_t> datagram);

}  // namespace webrtc
