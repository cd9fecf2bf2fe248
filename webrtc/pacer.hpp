// Video pacing: a picture's packets leave spread out at the rate the send estimate allows
// instead of in one burst that fills the path's queue. Voice, RTCP and the handshakes never
// enter the pacer; what they send is only counted, so video makes room for them and they
// never wait behind it. The queue is bounded in time: a picture that would wait longer than
// `max_delay` behind the packets already queued is dropped whole, and so is every later
// picture of its m-line until a keyframe comes, which the pacer asks for, again every
// `kAskAgain` while it waits (an ask can be lost or refused by a sender that limits them).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "webrtc/rtp.hpp"

namespace webrtc {

// One packet waiting to leave: its header (sequence number already set; the transport-wide
// number is stamped when it leaves) and payload.
struct PacedPacket {
  std::string mid;
  RtpHeader header;
  std::vector<uint8_t> payload;
  bool keep = true;  // kept for retransmission once sent
  // Bytes at the front of `payload` that are no payload but room the sender writes the
  // header into as the packet leaves.
  size_t headroom = 0;
};

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMinimumRate = 50'000;
  // Bytes a packet costs on the path besides its RTP payload and header: the SRTP tag,
  // the transport-wide number, UDP and IP.
  static constexpr size_t kOverhead = 16 + 8 + 28;
  static constexpr std::chrono::milliseconds kAskAgain{500};

  explicit Pacer(uint64_t rate_bps, std::chrono::milliseconds max_delay = std::chrono::milliseconds(250),
                 std::chrono::milliseconds burst = std::chrono::milliseconds(5));

  void set_rate(uint64_t bps);
  uint64_t rate() const { return rate_; }

  enum class Admit { Queued, Dropped, DroppedAskKeyframe };
  // The packets of one picture, in order; all of them are queued or none.
  Admit push_picture(const std::string& mid, bool keyframe, std::vector<PacedPacket> packets, Clock::time_point now);
  // The same in steps, for a sender that makes each packet as it goes: the admission
  // alone, then each packet of an admitted picture in order either leaves at once
  // (`pass`: nothing waits and the path is free now; its bytes are counted as by pop) or
  // goes into the queue (`queue`).
  Admit admit_picture(const std::string& mid, bool keyframe, Clock::time_point now);
  bool pass(const RtpHeader& header, size_t payload_bytes, Clock::time_point now);
  void queue(PacedPacket p);
  // A retransmission goes ahead of the pictures and is never dropped here.
  void push_retransmission(PacedPacket p);
  // Bytes sent outside the pacer (voice, RTCP): they use the path too.
  void on_unpaced(size_t bytes, Clock::time_point now);

  // The next packet that may leave now, if any.
  std::optional<PacedPacket> pop(Clock::time_point now);
  // When `pop` gives the next packet; none while nothing waits.
  std::optional<Clock::time_point> next_send(Clock::time_point now) const;

  bool empty() const { return urgent_.empty() && queue_.empty(); }
  size_t queued_packets() const { return urgent_.size() + queue_.size(); }
  size_t queued_bytes() const { return queued_bytes_; }
  // How long what waits now takes to leave at the current rate.
  Clock::duration queue_delay() const { return wire_time(queued_bytes_); }
  uint64_t dropped_pictures() const { return dropped_pictures_; }

 private:
  Clock::duration wire_time(size_t bytes) const;
  static size_t cost(const RtpHeader& h, size_t payload_bytes);
  static size_t cost(const PacedPacket& p);
  void take(size_t bytes, Clock::time_point now);

  uint64_t rate_;
  Clock::duration max_delay_, burst_;
  std::deque<PacedPacket> urgent_, queue_;
  size_t queued_bytes_ = 0;
  // The path counts as busy until this instant with what already left.
  Clock::time_point free_at_{};
  std::map<std::string, Clock::time_point> waiting_for_keyframe_;  // mid -> when a keyframe was last asked for
  uint64_t dropped_pictures_ = 0;
};

}  // namespace webrtc
