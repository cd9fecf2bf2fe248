// The running meeting as the meeting screens hold it, and its heartbeat: one call
// per frame applies the signalling and media events, keeps control alive on both
// sides, moves audio and video, adapts the rates, draws the avatar and sends the
// shared screen. Nothing in a tick waits; every queue is drained without blocking.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/running.hpp"
#include "meet/ui/meet_avatar.hpp"
#include "meet/ui/meet_rates.hpp"
#include "meet/ui/share_send.hpp"

namespace meetui {

// This PC controls a participant inside the meeting.
struct ControlTarget {
  std::string label;
  std::string ready_source;  // from the last "ready"
  std::string last_status;   // the last "status" message
  base::Clock::time_point started_at{};
  uint64_t participant = 0;
  bool picture_seen = false;
  bool picture_missing_reported = false;
  std::optional<std::string> clipboard;  // for the screen to put on the local clipboard
};

// A viewer-path connection the screen opens as a remote session.
struct ViewerRequest {
  std::string vnid, label, ticket;
};
// A participant allowed control on the viewer path without sending a code.
struct ViewerOffer {
  uint64_t participant = 0;
  std::string vnid;
};

struct RegionWish {
  float x = 0, y = 0, w = 0, h = 0;
  base::Clock::time_point arrived_at{};
};
struct Region {
  float x = 0, y = 0, w = 0, h = 0;
};

// The transfer figures the window shows (kbit/s, pictures per second).
struct TickStats {
  uint32_t send_kbps = 0, recv_kbps = 0;
  float camera_kbps = 0, camera_fps = 0;
  uint64_t bytes_out = 0, bytes_in = 0, camera_bytes = 0, camera_pictures = 0;
  std::optional<base::Clock::time_point> last;
};

struct RunningMeeting {
  MeetRuntime rt;
  // None when the transport could not start (the meeting then runs without media).
  std::optional<meetrtc::MeetRtc> rtc;
  meetvideo::VideoReceiver camera_rx{h264::nv12_to_rgba}, screen_rx{h264::nv12_to_rgba};
  std::shared_ptr<base::Clock> clock = base::system_clock();

  bool offer_sent = false, published = false, meeting_over = false;
  std::optional<uint64_t> speaker;
  std::set<uint64_t> typing;
  std::set<uint64_t> rtc_requesters;
  std::map<uint64_t, std::pair<float, float>> pointers;
  std::map<uint64_t, RegionWish> region_wishes;
  std::map<uint64_t, Region> regions;
  std::set<uint64_t> region_senders;
  std::map<uint64_t, float> levels;
  float own_level = 0;
  // Names as last announced; the room state drops a participant before its leave event.
  std::map<uint64_t, std::string> names;

  // Controller side.
  std::optional<ControlTarget> controlling;
  std::optional<ViewerRequest> viewer_request;
  std::optional<ViewerOffer> viewer_offer;
  // Whom the open request asked; none: the request named nobody.
  std::optional<uint64_t> request_asked;

  // Own pictures for the window (RGBA); the generations live in `rt`.
  uint32_t preview_width = 0, preview_height = 0;
  uint32_t share_preview_width = 0, share_preview_height = 0;

  // The camera pipeline's encoded pictures, forwarded to the transport's camera track.
  base::Receiver<h264::H264Packet> camera_packets_rx;

  // Timers and memories of the tick's steps.
  std::optional<base::Clock::time_point> next_grant_review;
  std::optional<base::Clock::time_point> last_camera_keyframe_request, last_screen_keyframe_request;
  std::weak_ptr<meetaudio_dsp::SharedPlayout> playout_in_use;
  RateState rates;
  AvatarState avatar;
  ShareSendState share;
  TickStats stats;
};

// Wraps a joined meeting with its media transport (the connection's, else one started here) and receivers.
std::unique_ptr<RunningMeeting> start_running(MeetRuntime joined);
// The same with a transport the caller made (tests hand in one built from channels).
std::unique_ptr<RunningMeeting> wrap_running(MeetRuntime joined, std::optional<meetrtc::MeetRtc> rtc,
                                             std::shared_ptr<base::Clock> clock = base::system_clock());

// One tick.
void handle_event(RunningMeeting& m);

// The notice log line prefix "HH:MM" of a wall time in the local zone.
std::string local_hhmm(std::chrono::system_clock::time_point t);

}  // namespace meetui
