// The sending steps of the transport loop: the 20 ms voice tick (queue limit, Opus,
// optional sealing) and one camera and one screen picture per pass (stamped on a 90 kHz
// clock, optionally sealed). Time comes in as arguments, so tests drive it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "meet/rtc/types.hpp"
#include "security/meet_e2e.hpp"
#include "webrtc/peer.hpp"

struct OpusEncoder;

namespace meetrtc {

using Clock = std::chrono::steady_clock;

// `VN_TON_STAU`'s value (null when unset): decimal frames with an optional '+'; 3 otherwise.
size_t voice_queue_limit(const char* value);

// 960 samples of a 440 Hz sine at 48 kHz; `phase` continues across calls.
VoiceFrame test_tone_frame(float& phase);

// The first payload type of the peer's codec table that `mid` negotiated for `codec_name`.
std::optional<int> choose_payload_type(const webrtc::Peer& rtc, const std::string& mid, std::string_view codec_name);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;
};

struct SendSide {
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder;
  std::deque<VoiceFrame> queue;
  size_t limit = 3;
  Clock::time_point t0, next_tick;
  std::optional<int> voice_pt, camera_pt, screen_pt;
  uint64_t voice_time = 0, camera_time = 0, screen_time = 0;
  std::optional<meete2e::Sealer> voice_sealer, camera_sealer, screen_sealer;
  std::array<uint8_t, 2000> opus_out{};
};

// The encoder and, with a key, the three sealers. Fails with "Opus-Kodierer: …".
Result<SendSide> make_send_side(const std::optional<meete2e::E2eKey>& key, Clock::time_point t0, size_t limit);

struct SendContext {
  webrtc::Peer& rtc;
  const std::string &mid_voice, &mid_camera, &mid_screen;
  SharedStats& stats;
  const std::atomic<bool>& voice_muted;
  const base::Sender<RtcEvent>& events;
};

// Looks the voice payload type up until found.
void find_voice_payload_type(SendSide& s, const SendContext& c);
// One voice tick; the error ("Opus: …") ends the run.
Status voice_tick(SendSide& s, const SendContext& c, base::Receiver<VoiceFrame>& voice_rx, Clock::time_point now);
// At most one picture from `rx`.
void picture_step(SendSide& s, const SendContext& c, bool screen, base::Receiver<base::Bytes>& rx,
                  Clock::time_point now);

}  // namespace meetrtc
