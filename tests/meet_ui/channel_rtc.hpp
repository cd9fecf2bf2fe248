// A meeting transport handle made of channels (no thread, no socket): the meeting side
// talks to it as to a real one and the test holds the far ends.
#pragma once

#include "meet/rtc/meetrtc.hpp"

namespace ticktest {

struct ChannelRtc {
  meetrtc::MeetRtc rtc;
  base::Receiver<meetrtc::VoiceFrame> voice;
  base::Receiver<base::Bytes> camera, screen;
  base::Sender<meetrtc::RtcEvent> media;
  base::Receiver<meetrtc::RtcCommand> commands;
};

inline ChannelRtc channel_rtc() {
  ChannelRtc c;
  auto [vtx, vrx] = base::channel<meetrtc::VoiceFrame>();
  auto [ctx, crx] = base::channel<base::Bytes>();
  auto [stx, srx] = base::channel<base::Bytes>();
  auto [mtx, mrx] = base::channel<meetrtc::RtcEvent>();
  auto [qtx, qrx] = base::channel<meetrtc::RtcCommand>();
  c.rtc.voice_tx = std::move(vtx);
  c.rtc.camera_tx = std::move(ctx);
  c.rtc.screen_tx = std::move(stx);
  c.rtc.events = std::move(mrx);
  c.rtc.commands = std::move(qtx);
  c.voice = std::move(vrx);
  c.camera = std::move(crx);
  c.screen = std::move(srx);
  c.media = std::move(mtx);
  c.commands = std::move(qrx);
  meetrtc::RtcShared shared;
  c.rtc.stats = shared.stats;
  c.rtc.voice_muted = shared.voice_muted;
  c.rtc.stop = shared.stop;
  c.rtc.tracks = shared.tracks;
  c.rtc.playout = shared.playout;
  c.rtc.answers = shared.answers;
  c.rtc.backlog = shared.backlog;
  c.rtc.offer_sdp = "v=0 own offer";
  c.rtc.mid_voice = "0";
  c.rtc.mid_camera = "1";
  c.rtc.mid_screen = "2";
  return c;
}

}  // namespace ticktest
