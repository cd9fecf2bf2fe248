// H.264 over RTP (RFC 6184): packetising access units into single NAL unit, STAP-A and
// FU-A payloads, and depacketising received payloads back into whole access units through
// a bounded reorder buffer. Payloads come from the network and may be anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace webrtc {

enum class H264Mode { SingleNal = 0, NonInterleaved = 1 };

// The NAL units of an Annex-B byte stream (start codes of three or four bytes), without
// their start codes; empty units are skipped.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> stream);

// RTP payloads of one access unit, none longer than `max_payload`. Mode 0 sends every NAL
// unit alone and fails on one that does not fit; mode 1 aggregates small neighbours in
// STAP-A and fragments large units in FU-A. Each payload may come after `headroom` zero
// bytes, with room kept for `tailroom` more: a sender writes its header in front and its
// tag behind without moving the payload. `keyframe`, when given, learns on the way what
// h264_has_keyframe would say of the unit.
Result<std::vector<std::vector<uint8_t>>> packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload,
                                                          H264Mode mode, size_t headroom = 0, size_t tailroom = 0,
                                                          bool* keyframe = nullptr);
// The same into `out`, emptied first: a sender that keeps one list keeps its room.
Status packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload, H264Mode mode, size_t headroom,
                      size_t tailroom, bool* keyframe, std::vector<std::vector<uint8_t>>& out);

struct AccessUnit {
  std::vector<uint8_t> data;  // Annex-B, four-byte start codes
  uint64_t first_seq = 0;     // extended sequence numbers of its first and last packet
  uint64_t last_seq = 0;
  uint32_t timestamp = 0;
};

class H264Depacketizer {
 public:
  using Clock = std::chrono::steady_clock;
  // A hole in the sequence waits at most `max_wait` for its packet (a retransmission may
  // still come); the buffer holds at most `max_packets`.
  explicit H264Depacketizer(std::chrono::milliseconds max_wait = std::chrono::milliseconds(250),
                            size_t max_packets = 512);

  // Takes one packet; returns the access units it completed, oldest first.
  std::vector<AccessUnit> push(uint64_t seq, uint32_t timestamp, bool marker, std::span<const uint8_t> payload,
                               Clock::time_point now);
  // The same, appending to `out`.
  void push(uint64_t seq, uint32_t timestamp, bool marker, std::span<const uint8_t> payload, Clock::time_point now,
            std::vector<AccessUnit>& out);
  // Lets holes that waited too long go; returns what that completed.
  std::vector<AccessUnit> poll(Clock::time_point now);

  size_t buffered() const { return packets_.size(); }
  uint64_t dropped_frames() const { return dropped_frames_; }

 private:
  struct Packet {
    uint32_t timestamp;
    bool marker;
    std::vector<uint8_t> payload;
    Clock::time_point arrived;
  };
  void drain(Clock::time_point now, std::vector<AccessUnit>& out);
  bool expired(const Packet& p, Clock::time_point now) const;
  // Drops the frame whose packet `seq` waits at the head, with its packets after holes.
  void drop_frame_at(uint64_t seq, bool count = true);

  std::chrono::milliseconds max_wait_;
  size_t max_packets_;
  std::map<uint64_t, Packet> packets_;
  std::optional<uint64_t> done_;  // last packet of the last frame handed out or given up
  std::optional<uint32_t> done_ts_;  // and that frame's timestamp: its stragglers go too
  uint64_t dropped_frames_ = 0;
};

// Appends the NAL units of one RTP payload to an Annex-B stream; false (and nothing
// appended) for a payload this depacketiser cannot read (empty, truncated aggregate,
// unsupported packet type) or one that breaks a fragmented unit: `in_fragment` says
// whether a FU-A unit is open, so a middle or end fragment without its start, or a new
// unit before the open one ended, is refused.
bool append_h264_payload(std::span<const uint8_t> payload, std::vector<uint8_t>& out, bool& in_fragment);

// Whether an Annex-B access unit holds an IDR slice or a sequence parameter set.
bool h264_has_keyframe(std::span<const uint8_t> access_unit);

}  // namespace webrtc
