/*
 * Sets up the transport of one meeting and gives the caller a handle to it. `start` binds the
 * socket, builds an offer with one voice and two video sections, and splits channel ends and
 * shared state between the handle and a new thread. That thread runs the loop and reports its end
 * as its last event. The caller sends `offer_sdp` to the server itself, puts the server's reply
 * into `commands` and fetches answers to later remote offers with `take_answer`. Destroying the
 * handle, or assigning over it, stops and joins its thread.
 */
#include "meet/rtc/meetrtc.hpp"

#include <cstdlib>
#include <system_error>

#include "base/thread.hpp"
#include "media/audio/threadprio.hpp"
#include "webrtc/codecs.hpp"
#include "webrtc/srtp.hpp"
#include "webrtc/udp.hpp"

namespace meetrtc {

MeetRtc& MeetRtc::operator=(MeetRtc&& o) noexcept {
  if (this != &o) {
    // The old transport must be stopped and joined first: assigning over a joinable `std::thread`
    // would terminate the program. The handle is then built anew in the same storage.
    this->~MeetRtc();
    new (this) MeetRtc(std::move(o));
  }
  return *this;
}

MeetRtc::~MeetRtc() {
  // A default-constructed or moved-from handle has a null `stop` and no joinable thread, so
  // nothing happens for it.
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

webrtc::Address probe_address() {
  if (const char* v = std::getenv("VN_RTC_PROBE"))
    if (auto a = webrtc::parse_ipv4(v, 53)) return *a;
  return webrtc::Address{{1, 1, 1, 1}, 53};
}

void run_thread(RunArgs args) {
  // Copied before `args` is moved away, because `Ended` is sent after `run` has returned. Its text
  // is empty after a stop.
  auto events = args.events;
  auto result = run(std::move(args));
  events.send(RtcEvent{RtcEvent::Ended{result ? std::string() : result.error().text()}});
}

std::optional<std::string> take_answer(const MeetRtc& rtc) {
  if (!rtc.answers) return std::nullopt;
  // The transport thread appends to this queue under the same lock.
  std::lock_guard lk(rtc.answers->mu);
  if (rtc.answers->answers.empty()) return std::nullopt;
  auto a = std::move(rtc.answers->answers.front());
  rtc.answers->answers.pop_front();
  return a;
}

Result<MeetRtc> start(std::optional<meete2e::E2eKey> e2e_key, StartOptions options) {
  auto& clock = options.clock;
  if (auto s = webrtc::install_crypto_provider(); !s) return std::unexpected(s.error());
  auto socket = webrtc::UdpSocket::bind("0.0.0.0", 0);
  if (!socket) return std::unexpected(socket.error());
  if (auto s = socket->set_nonblocking(true); !s) return std::unexpected(s.error());
  auto local = socket->local_address();
  if (!local) return std::unexpected(local.error());

  webrtc::PeerConfig config;
  config.role = webrtc::IceRole::Controlling;
  config.initial_bitrate = 2'000'000;
  config.ice_timing = options.ice_timing;
  if (!options.srtp_profiles.empty()) config.srtp_profiles = options.srtp_profiles;
  auto rtc = webrtc::Peer::create(config, clock->now());
  if (!rtc) return std::unexpected(rtc.error());
  (*rtc)->set_desired_bitrate(2'500'000);

  if (auto own = webrtc::own_address(probe_address())) {
    // Binding to port 0 let the system choose, so the media socket's real port has to go into the
    // candidate.
    own->port = local->port;
    (void)(*rtc)->add_local_candidate(*own);  // a refused address leaves the offer without candidate
  }

  auto changes = (*rtc)->changes();
  std::string mv = changes.add_media(webrtc::MediaKind::Audio, webrtc::Direction::SendRecv);
  // Camera and screen are both video, so only their mids tell them apart later, for instance when
  // a keyframe is requested.
  std::string mc = changes.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendRecv);
  std::string ms = changes.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendRecv);
  auto offer = changes.apply();
  if (!offer) return base::fail("offer cannot be built");

  MeetRtc h;
  RunArgs args;
  auto [vtx, vrx] = base::channel<VoiceFrame>();
  auto [ctx, crx] = base::channel<base::Bytes>();
  auto [stx, srx] = base::channel<base::Bytes>();
  auto [etx, erx] = base::channel<RtcEvent>();
  auto [qtx, qrx] = base::channel<RtcCommand>();
  RtcShared shared;
  h.voice_tx = std::move(vtx);
  h.camera_tx = std::move(ctx);
  h.screen_tx = std::move(stx);
  h.events = std::move(erx);
  h.commands = std::move(qtx);
  // These pointers are copied before `shared` is moved into `args`, so handle and thread work on
  // the same objects.
  h.stats = shared.stats;
  h.voice_muted = shared.voice_muted;
  h.stop = shared.stop;
  h.tracks = shared.tracks;
  h.playout = shared.playout;
  h.answers = shared.answers;
  h.backlog = shared.backlog;
  h.offer_sdp = webrtc::render_sdp(offer->first);
  h.mid_voice = mv;
  h.mid_camera = mc;
  h.mid_screen = ms;

  args.rtc = std::move(*rtc);
  // The thread needs this to match the server's answer to the offer, and uses it once.
  args.pending = offer->second;
  args.socket = std::move(*socket);
  args.mid_voice = mv;
  args.mid_camera = mc;
  args.mid_screen = ms;
  args.voice_rx = std::move(vrx);
  args.camera_rx = std::move(crx);
  args.screen_rx = std::move(srx);
  args.commands = std::move(qrx);
  args.events = std::move(etx);
  args.shared = std::move(shared);
  args.e2e_key = std::move(e2e_key);
  args.clock = std::move(clock);
  try {
    h.thread = std::thread([args = std::move(args)]() mutable {
      base::set_current_thread_name("meetrtc");
      // Voice passes this thread on its way to the speaker: a stall here is a gap there.
      threadprio::raise_current_thread(threadprio::ThreadClass::Audio);
      run_thread(std::move(args));
    });
  } catch (const std::system_error& e) {
    return base::fail("Ton-Faden: " + std::string(e.what()));
  }
  return h;
}

}  // namespace meetrtc
