// RTCP (RFC 3550, 4585, 5104) as meetings use it: sender and receiver reports, source
// descriptions, generic
// NACK, PLI, FIR, REMB and transport-wide feedback. Compound packets come
// from the network: a length that does not fit ends the parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace webrtc {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t highest_seq = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> seqs;  // every lost sequence number, ascending as sent
  bool operator==(const Nack&) const = default;
};

struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

struct Fir {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // first entry's
  uint8_t seq = 0;
  bool operator==(const Fir&) const = default;
};

struct Remb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;
  std::vector<uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

// Transport-wide congestion feedback: for each transport sequence number from `base_seq`
// on, the arrival time as a delta in 250 us units (from the reference time for the first
// packet received, else from the packet received before), or none when it did not arrive.
struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_seq = 0;
  uint32_t reference_time = 0;  // 24 bits, 64 ms units
  uint8_t feedback_count = 0;
  std::vector<std::optional<int16_t>> deltas;
  bool operator==(const TransportFeedback&) const = default;
};
inline constexpr size_t kMaxFeedbackStatuses = 8192;  // more in one packet is refused

// Source description: the CNAME of each source named (RFC 3550, 6.5); other items are skipped.
struct Sdes {
  std::vector<std::pair<uint32_t, std::string>> cnames;
  bool operator==(const Sdes&) const = default;
};

struct Bye {
  std::vector<uint32_t> ssrcs;
  bool operator==(const Bye&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Nack, Pli, Fir, Remb, TransportFeedback, Sdes, Bye>;

// Parses a compound packet. Unknown packet types are skipped; none when a header or a
// length is broken.
std::optional<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> datagram);

// Appends one packet to `out`, so several make a compound packet.
void append_rtcp(std::vector<uint8_t>& out, const RtcpPacket& packet);

// Sequence numbers to the PID/BLP pairs of generic NACK.
std::vector<std::pair<uint16_t, uint16_t>> nack_pairs(std::span<const uint16_t> seqs);

}  // namespace webrtc
