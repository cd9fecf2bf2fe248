// What crosses between a meeting's WebRTC transport thread and the meeting side: the
// events it reports, the SDP commands it takes, its statistics and the shared records
// both sides hold (tracks, playout slot, answer outbox).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "media/audio/playout.hpp"

namespace meetrtc {

// 960 samples, 48 kHz mono, 20 ms.
using VoiceFrame = std::vector<int16_t>;

struct RtcEvent {
  struct Connected {};
  struct Video {
    base::Bytes data;
    std::string codec;
    uint64_t peer = 0;
    bool screen = false;
    bool keyframe = false;
  };
  struct Voice {
    std::vector<int16_t> samples;
    uint64_t source = 0;
  };
  struct Level {
    uint64_t source = 0;
    float level = 0;
  };
  struct KeyframeRequest {
    bool screen = false;
  };
  struct Notice {
    std::string text;
  };
  struct Ended {
    std::string text;  // empty after an orderly end
  };
  std::variant<Connected, Video, Voice, Level, KeyframeRequest, Notice, Ended> v;
};

struct RtcCommand {
  struct Answer {
    std::string sdp;
  };
  struct Offer {
    std::string sdp;
  };
  std::variant<Answer, Offer> v;
};

struct RtcStats {
  uint64_t gesendet = 0;
  uint64_t empfangen = 0;
  uint64_t bild_gesendet = 0;
  uint64_t bild_empfangen = 0;
  uint64_t schirm_gesendet = 0;
  uint64_t bytes_raus = 0;
  uint64_t bytes_rein = 0;
  uint64_t ton_verworfen = 0;
  uint64_t ton_verdeckt = 0;
  uint64_t bandbreite = 0;
  float pegel = 0;
  uint32_t ton_stau = 0;
  bool verbunden = false;
  bool operator==(const RtcStats&) const = default;
};

struct SharedStats {
  std::mutex mu;
  RtcStats stats;
};
// A copy of the whole record.
RtcStats read_stats(SharedStats& s);
// One update under the lock.
template <class F>
void update_stats(SharedStats& s, F&& f) {
  std::lock_guard lk(s.mu);
  f(s.stats);
}

struct TrackOwner {
  uint64_t peer = 0;
  bool screen = false;
};
struct SharedTracks {
  std::mutex mu;
  std::map<std::string, TrackOwner> by_mid;
};
// Peer 0 and no screen flag when the mid is not known.
TrackOwner track_owner(SharedTracks& t, const std::string& mid);
void set_track(SharedTracks& t, const std::string& mid, TrackOwner owner);

struct PlayoutSlot {
  std::mutex mu;
  meetaudio_dsp::PlayoutRef playout;  // empty while no audio engine plays
};
meetaudio_dsp::PlayoutRef current_playout(PlayoutSlot& s);
void set_playout(PlayoutSlot& s, meetaudio_dsp::PlayoutRef p);

// The answers a transport made to remote offers, oldest first; one outbox per transport so
// that renegotiation answers leave in order and two transports never take each other's.
struct AnswerOutbox {
  std::mutex mu;
  std::deque<std::string> answers;
};

// How long video written now would wait in the transport's pacer, kept by the transport
// thread. Whoever codes pictures for the meeting skips a picture while it is long, before
// coding it: a picture coded and then dropped costs a keyframe, and coding fewer pictures
// is how the senders follow a path slower than their encoder's rate between rate splits.
struct VideoBacklog {
  std::atomic<uint32_t> paced_ms{0};
};
inline constexpr uint32_t kHoldPicturesMs = 30;
// True while the next picture is better not coded (`b` absent: never), and while
// `waiting` pictures of the producer's own are still on their way to the pacer: on a busy
// machine the transport thread may not have run since they were handed over, and its
// figure leaves them out.
bool hold_pictures(const VideoBacklog* b, size_t waiting = 0);

// Everything the handle and the transport thread share.
struct RtcShared {
  std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
  std::shared_ptr<std::atomic<bool>> voice_muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedTracks> tracks = std::make_shared<SharedTracks>();
  std::shared_ptr<PlayoutSlot> playout = std::make_shared<PlayoutSlot>();
  std::shared_ptr<AnswerOutbox> answers = std::make_shared<AnswerOutbox>();
  std::shared_ptr<VideoBacklog> backlog = std::make_shared<VideoBacklog>();
};

}  // namespace meetrtc
