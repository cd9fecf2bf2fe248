// The body of a meeting's transport thread: applies the server's SDP, paces and writes
// the local media, moves datagrams between the one UDP socket and the stack, feeds it
// time, reports its events and keeps the statistics, until stop, loss or a fatal error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "meet/rtc/types.hpp"
#include "security/meet_e2e.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/udp.hpp"

namespace meetrtc {

struct RunArgs {
  std::unique_ptr<webrtc::Peer> rtc;
  std::optional<webrtc::PendingOffer> pending;
  webrtc::UdpSocket socket;
  std::string mid_voice, mid_camera, mid_screen;
  base::Receiver<VoiceFrame> voice_rx;
  base::Receiver<base::Bytes> camera_rx, screen_rx;
  base::Receiver<RtcCommand> commands;
  base::Sender<RtcEvent> events;
  RtcShared shared;
  std::optional<meete2e::E2eKey> e2e_key;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// Success after stop; an error with the reason otherwise (the connection lost included).
Status run(RunArgs args);

// The socket wait for a stack time-out at `at`: between 1 and 10 ms, rounded up.
std::chrono::milliseconds wait_time(base::Clock::time_point now, base::Clock::time_point at);
// The stack's estimate as stored: rounded up, negative as 0, saturated.
uint64_t bitrate_value(double bits_per_second);

// What the loop does with one stack event besides media data.
struct EventState {
  bool connected_sent = false;
};
void handle_stack_event(EventState& st, const webrtc::PeerEvent& e, const std::string& mid_camera,
                        const std::string& mid_screen, SharedStats& stats, const base::Sender<RtcEvent>& events);

}  // namespace meetrtc
