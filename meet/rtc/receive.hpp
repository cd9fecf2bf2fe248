// The receive step of the transport loop, once per depacketised frame: video is
// attributed, opened when sealed, watched for keyframes and handed on; voice is opened,
// ordered, concealed across short gaps, decoded with one Opus decoder per track and
// played out or handed on. Frames come from the network and may be anything.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "meet/rtc/types.hpp"
#include "security/meet_e2e.hpp"
#include "webrtc/peer.hpp"

struct OpusDecoder;

namespace meete2e {
// A sealed voice frame (0xE3, at least 31 bytes) opened with the key; none when it does not open.
std::optional<base::Bytes> open_voice_frame(const E2eKey& key, base::ByteView frame);
}  // namespace meete2e

namespace meetrtc {

using Clock = std::chrono::steady_clock;

// An H.264 Annex-B access unit holding an IDR slice (5) or a sequence parameter set (7).
bool is_keyframe(base::ByteView bytes);

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const;
};

// A voice packet that came before one it follows, waiting for the missing ones.
struct HeldVoice {
  uint64_t last_seq = 0;
  base::Bytes payload;      // opened
  size_t received_size = 0; // as received, for the statistics
  Clock::time_point arrived;
};

// How unevenly a track's packets arrive against their sending pace of one per 20 ms: the
// spread of (arrival - number x 20 ms) over the last `kSpreadWindow`. A pause in arrivals
// (a muted sender) starts it afresh, so the pause is not taken for delay.
inline constexpr std::chrono::seconds kSpreadWindow{10};
inline constexpr std::chrono::milliseconds kSpreadPause{300};
class ArrivalSpread {
 public:
  void add(uint64_t seq, Clock::time_point now);
  // Microseconds; none until a second of packets has been seen since the last start.
  std::optional<int64_t> spread_us() const;

 private:
  // Falling (highs) and rising (lows) values by arrival: the fronts are the window's extremes.
  std::deque<std::pair<Clock::time_point, int64_t>> highs_, lows_;
  std::optional<Clock::time_point> last_, since_;
};

struct VoiceDecoder {
  std::optional<uint64_t> last_seq;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder;
  Clock::time_point last_seen;
  uint64_t playout_id = 0;
  bool primary = true;
  uint64_t source = 0;
  // By first sequence number; decoded in order once the gap before them is filled or given up.
  std::map<uint64_t, HeldVoice> held;
  // The latest sequence numbers that were concealed: one of them arriving after all means
  // the playout queue is too shallow for this path's delays.
  std::deque<uint64_t> concealed;
  ArrivalSpread spread;
};

// How long packets behind a gap wait for the missing ones: while the track's playout queue
// still holds more than `kReorderLowWater` samples (the missing packet may still come in
// time), at most `kReorderHold`; without a playout `kReorderHoldUnplayed`. At most
// `kMaxHeldVoice` packets wait.
inline constexpr size_t kReorderLowWater = 480;
inline constexpr std::chrono::milliseconds kReorderHold{120};
inline constexpr std::chrono::milliseconds kReorderHoldUnplayed{60};
inline constexpr size_t kMaxHeldVoice = 12;

struct ReceiveSide {
  std::map<std::pair<std::string, uint64_t>, VoiceDecoder> decoders;
  std::map<std::string, meete2e::ReplayWindow> replay;
  std::set<std::string> warned;
  std::map<std::string, Clock::time_point> last_video, last_keyframe_request;
  std::map<std::string, bool> decodable;
};

struct ReceiveContext {
  webrtc::Peer& rtc;
  SharedStats& stats;
  SharedTracks& tracks;
  PlayoutSlot& playout;
  const std::optional<meete2e::E2eKey>& key;
  const base::Sender<RtcEvent>& events;
};

void receive_media(ReceiveSide& r, const ReceiveContext& c, const webrtc::MediaData& data, Clock::time_point now);
// Once per pass of the transport loop: held voice whose wait is over is concealed and played.
void voice_timeouts(ReceiveSide& r, const ReceiveContext& c, Clock::time_point now);

}  // namespace meetrtc
