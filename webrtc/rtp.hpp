// RTP headers (RFC 3550) with one- and two-byte header extensions (RFC 8285), and the
// extended sequence numbers receivers count with. Packets come from the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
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

// What the receive path reads of a packet, as views into the datagram: the checks of
// parse_rtp without a copy of the extensions.
struct RtpView {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t profile = 0;                        // of the extension block, 0 without one
  std::span<const uint8_t> extension_block;    // its elements, after the profile and length
  std::span<const uint8_t> payload;            // padding removed
  // The value of the first extension `id`; none when there is no such extension.
  std::optional<std::span<const uint8_t>> extension(uint8_t id) const;
  // The same for two ids in one walk over the block.
  std::pair<std::optional<std::span<const uint8_t>>, std::optional<std::span<const uint8_t>>> extensions(
      uint8_t a, uint8_t b) const;
};
std::optional<RtpView> view_rtp(std::span<const uint8_t> datagram);

// Writes header and payload. Extensions use the one-byte form when every id is 1..14 and
// every value 1..16 bytes long, the two-byte form otherwise.
std::vector<uint8_t> build_rtp(const RtpHeader& header, std::span<const uint8_t> payload);

// One extension to write, its value held by the caller.
struct RtpExtensionRef {
  uint8_t id = 0;
  std::span<const uint8_t> data;
};
// The same into `out` (its bytes replaced), with `extensions` in place of the header's and
// room kept for `tail` more bytes, so that an SRTP tag appended in place moves nothing.
void build_rtp_into(const RtpHeader& header, std::span<const RtpExtensionRef> extensions,
                    std::span<const uint8_t> payload, size_t tail, std::vector<uint8_t>& out);
// The header alone: its size, and its bytes written to `out` (that many bytes long).
size_t rtp_header_size(const RtpHeader& header, std::span<const RtpExtensionRef> extensions);
void write_rtp_header(const RtpHeader& header, std::span<const RtpExtensionRef> extensions, uint8_t* out);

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
