// The media side of one meeting: `meetrtc::start` opens the UDP socket, builds the peer
// with its voice, camera and screen m-lines, offers the PC's own address and starts the
// transport thread. The `MeetRtc` handle is the only way to the peer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "meet/rtc/run.hpp"
#include "meet/rtc/types.hpp"
#include "security/meet_e2e.hpp"

namespace meetrtc {

struct MeetRtc {
  base::Sender<VoiceFrame> voice_tx;
  base::Sender<base::Bytes> camera_tx;
  base::Sender<base::Bytes> screen_tx;
  base::Receiver<RtcEvent> events;
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<std::atomic<bool>> voice_muted;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string offer_sdp;
  std::string mid_voice, mid_camera, mid_screen;
  std::shared_ptr<SharedTracks> tracks;
  base::Sender<RtcCommand> commands;
  std::shared_ptr<PlayoutSlot> playout;
  std::shared_ptr<AnswerOutbox> answers;
  std::shared_ptr<VideoBacklog> backlog;
  std::thread thread;

  MeetRtc() = default;
  MeetRtc(MeetRtc&&) noexcept = default;
  MeetRtc& operator=(MeetRtc&& o) noexcept;
  // Sets `stop` first, then waits for the transport thread (at most one bounded wait).
  ~MeetRtc();
};

// The address the own-address probe connects to (nothing is sent): `VN_RTC_PROBE`
// when it holds an IPv4 address, else a public resolver's.
webrtc::Address probe_address();

struct StartOptions {
  std::shared_ptr<base::Clock> clock = base::system_clock();  // the run loop's time
  webrtc::IceTiming ice_timing{};
  std::vector<webrtc::SrtpProfile> srtp_profiles;  // empty: the stack's three, best first
};
Result<MeetRtc> start(std::optional<meete2e::E2eKey> e2e_key, StartOptions options = {});

// The body of the transport thread: runs the loop, then reports `Ended` last.
void run_thread(RunArgs args);

// The oldest answer the transport made to a remote offer, none when there is none.
std::optional<std::string> take_answer(const MeetRtc& rtc);

}  // namespace meetrtc
