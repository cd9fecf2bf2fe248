// RTP headers (RFC 3550) with one- and two-byte header extensions (RFC 8285), and the
// extended sequence numbers receivers count with. Packets come from the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace webrtc {

// Header extension ids this stack negotiates.
enum : uint8_t {
  kExtAudioLevel = 1,
  kExtAbsSendTime = 2,
  kExtTransportSeq = 3,
  kExtMid = 4,
  kExtRtpStreamId = 10,
  kExtRepairedStreamId = 11,
  kExtVideoOrientation = 13,
};

struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  std::vector<RtpExtension> extensions;
  const RtpExtension* extension(uint8_t id) const;
};

struct RtpPacket {
  RtpHeader header;
  std::span<const uint8_t> payload;  // view into the parsed datagram, padding removed
};

// Fails on a wrong version, lengths past the end, or bad padding.
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> datagram);

// Writes header and payload. Extensions use the one-byte form when every id is 1..14 and
// every value 1..16 bytes long, the two-byte form otherwise.
std::vector<uint8_t> build_rtp(const RtpHeader& header, std::span<const uint8_t> payload);

// The extension of RFC 4588: a retransmission carries the original sequence number in front.
std::vector<uint8_t> rtx_payload(uint16_t original_seq, std::span<const uint8_t> payload);

// 16-bit sequence numbers to a 64-bit count that does not wrap (RFC 3550 appendix A.1 idea):
// a number within half the space of the last one is taken as the closer of the two.
class SeqUnwrapper {
 public:
  uint64_t unwrap(uint16_t seq);
  std::optional<uint64_t> last() const { return last_; }

 private:
  std::optional<uint64_t> last_;
};

}  // namespace webrtc
