/*
 * Drives the peer from a single thread until it is stopped or fails. Each pass of `run` takes the
 * waiting commands, lets voice and pictures be sent, handles one output of the stack, releases
 * overdue voice and publishes the pacer's backlog. Only a timeout output reads the socket, with a
 * wait of at most 10 ms, so commands and the stop flag are seen soon. Other threads reach the loop
 * through channels and the shared objects alone. An error returned here ends the transport.
 */
#include "meet/rtc/run.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/overload.hpp"
#include "meet/rtc/receive.hpp"
#include "meet/rtc/send.hpp"

namespace meetrtc {
namespace {

using namespace std::chrono_literals;

std::string debug_text(const Error& e) { return "Error { message: \"" + e.text() + "\" }"; }

}  // namespace

// Rounded up so that the loop does not wake just short of the deadline: 3.2 ms waits 4. A deadline
// already past gives 1 ms, because a socket timeout of zero commonly means no limit, and one 40 ms
// away gives 10.
std::chrono::milliseconds wait_time(base::Clock::time_point now, base::Clock::time_point at) {
  auto left = at > now ? at - now : base::Clock::duration::zero();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return std::clamp(ms, 1ms, 10ms);
}

uint64_t bitrate_value(double bps) {
  // Written as a negation so that NaN becomes 0 as well.
  if (!(bps > 0)) return 0;
  double c = std::ceil(bps);
  // As a double this constant is 2 to the power of 64; converting that or more, infinity included,
  // to `uint64_t` would be undefined.
  if (c >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(c);
}

void handle_stack_event(EventState& st, const webrtc::PeerEvent& e, const std::string& mid_camera,
                        const std::string& mid_screen, SharedStats& stats, const base::Sender<RtcEvent>& events) {
  std::visit(base::Overload{
                 [&](const webrtc::EvConnected&) {
                   update_stats(stats, [](RtcStats& s) { s.verbunden = true; });
                   // The event goes out once per run, even if the stack reports a connection
                   // again.
                   if (!st.connected_sent) events.send(RtcEvent{RtcEvent::Connected{}});
                   st.connected_sent = true;
                 },
                 [&](const webrtc::EvEgressBitrate& b) {
                   uint64_t v = bitrate_value(b.bits_per_second);
                   update_stats(stats, [&](RtcStats& s) { s.bandbreite = v; });
                 },
                 [&](const webrtc::EvKeyframeRequest& k) {
                   // The flag tells the two pictures apart: true for the screen, false for the
                   // camera. Requests for other mids are ignored.
                   if (k.mid == mid_screen)
                     events.send(RtcEvent{RtcEvent::KeyframeRequest{true}});
                   else if (k.mid == mid_camera)
                     events.send(RtcEvent{RtcEvent::KeyframeRequest{false}});
                 },
                 // Disconnected is often transient: consent checks go on and the peer itself
                 // gives up (not alive) once consent stays lost for its timeout.
                 [](const auto&) {},
             },
             e);
}

Status run(RunArgs a) {
  auto& clock = *a.clock;
  const auto t0 = clock.now();
  const char* stau = std::getenv("VN_TON_STAU");
  auto send_side = make_send_side(a.e2e_key, t0, voice_queue_limit(stau));
  if (!send_side) return std::unexpected(send_side.error());
  SendSide& send = *send_side;
  ReceiveSide receive;
  EventState event_state;
  std::array<uint8_t, 4000> datagram{};
  auto& shared = a.shared;
  // A handle dropped right after `start` ends the thread before it touches the peer.
  if (shared.stop->load()) return base::ok();

  webrtc::Peer& rtc = *a.rtc;
  // Both contexts hold references into `a`, which therefore has to stay in place until the loop
  // ends.
  SendContext sc{rtc, a.mid_voice, a.mid_camera, a.mid_screen, *shared.stats, *shared.voice_muted, a.events};
  ReceiveContext rc{rtc, *shared.stats, *shared.tracks, *shared.playout, a.e2e_key, a.events};
  // Empty at first, so the first timeout always sets the socket's wait; later the call is made
  // only when the value changes.
  std::optional<std::chrono::milliseconds> socket_wait;
  bool blocking = false;

  while (true) {
    // 1. Commands.
    while (auto cmd = a.commands.try_recv()) {
      if (auto* ans = std::get_if<RtcCommand::Answer>(&cmd->v)) {
        auto sdp = webrtc::parse_sdp(ans->sdp);
        if (!sdp) return base::fail("Antwort unlesbar: " + debug_text(sdp.error()));
        // An answer counts only while an offer is pending. The pending offer is cleared before
        // use, so a second answer is skipped, though an unreadable one has already ended the run.
        if (!a.pending) continue;
        auto pending = *a.pending;
        a.pending.reset();
        if (auto s = rtc.accept_answer(pending, *sdp); !s) return base::fail("Antwort abgelehnt: " + s.error().text());
      } else {
        const auto& off = std::get<RtcCommand::Offer>(cmd->v);
        auto sdp = webrtc::parse_sdp(off.sdp);
        if (!sdp) return base::fail("Angebot unlesbar: " + debug_text(sdp.error()));
        auto answer = rtc.accept_offer(*sdp);
        // An offer the peer refuses only produces a notice, and the meeting goes on with what was
        // agreed before.
        if (!answer) {
          a.events.send(RtcEvent{RtcEvent::Notice{"Angebot: " + answer.error().text()}});
          continue;
        }
        std::lock_guard lk(shared.answers->mu);
        shared.answers->answers.push_back(webrtc::render_sdp(*answer));
      }
    }
    // 2. and 3. Sending.
    find_voice_payload_type(send, sc);
    if (rtc.alive()) {
      auto now = clock.now();
      if (auto s = voice_tick(send, sc, a.voice_rx, now); !s) return s;
      picture_step(send, sc, false, a.camera_rx, now);
      picture_step(send, sc, true, a.screen_rx, now);
    }
    // 4. One output of the stack.
    auto out = rtc.poll_output();
    if (auto* t = std::get_if<webrtc::OutTimeout>(&out)) {
      auto wait = wait_time(clock.now(), t->at);
      if (wait != socket_wait) {
        if (auto s = a.socket.set_receive_timeout(wait); !s) return s;
        socket_wait = wait;
      }
      // `start` made the socket non-blocking, and a receive timeout works only on a blocking one.
      // The switch is made once.
      if (!blocking) {
        if (auto s = a.socket.set_nonblocking(false); !s) return s;
        blocking = true;
      }
      auto got = a.socket.receive(datagram);
      if (!got) return base::fail("UDP: " + got.error().text());
      // Read again, since the receive may have waited.
      auto now = clock.now();
      if (*got) {
        auto [n, from] = **got;
        std::span<const uint8_t> bytes(datagram.data(), n);
        if (webrtc::classify(bytes) != webrtc::DatagramKind::Unknown) rtc.handle_input(bytes, from, now);
      }
      // Runs whether or not a datagram came, because the stack's timers depend on it. It may also
      // be what makes the peer give up, so `alive` is checked afterwards.
      rtc.handle_timeout(now);
      if (!rtc.alive()) {
        const auto& why = rtc.failure();
        return base::fail(why.empty() ? std::string("WebRTC: the connection was given up") : why);
      }
    } else if (auto* d = std::get_if<webrtc::OutTransmit>(&out)) {
      (void)a.socket.send_to(d->bytes, d->to);
    } else {
      auto& e = std::get<webrtc::PeerEvent>(out);
      if (auto* m = std::get_if<webrtc::MediaData>(&e))
        receive_media(receive, rc, *m, clock.now());
      else
        handle_stack_event(event_state, e, a.mid_camera, a.mid_screen, *shared.stats, a.events);
    }
    // Voice held behind a gap whose wait is over plays now.
    voice_timeouts(receive, rc, clock.now());
    // What waits in the pacer now, for those who code the pictures.
    const auto paced = std::chrono::ceil<std::chrono::milliseconds>(rtc.paced_delay()).count();
    // Relaxed order is enough, as the number stands alone and announces no other data.
    shared.backlog->paced_ms.store(uint32_t(std::clamp<int64_t>(paced, 0, std::numeric_limits<uint32_t>::max())),
                                   std::memory_order_relaxed);
    // 5. Stop.
    if (shared.stop->load()) return base::ok();
  }
}

}  // namespace meetrtc
