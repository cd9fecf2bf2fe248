// --meetmik, --meetbild and --meetalles: join a meeting on the meeting server of VN_MEET
// and send the real media for a bounded time: the microphone through the meeting audio
// engine, the camera through the meeting's camera pipeline, the screen through the
// meeting's share; then leave and report what went out.
#include <chrono>
#include <cstdio>
#include <thread>

#include "media/audio/meet_engine.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/cli_media.hpp"
#include "meet/cli_meet.hpp"
#include "meet/media/camera.hpp"
#include "meet/media/share.hpp"
#include "meet/media_session.hpp"
#include "diag/cli_meet_media.hpp"

namespace cli_meet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Selects what media_test starts, drains, stops and finally demands; the three entry points at the
// end differ only in these values.
struct Media {
  const char* option;
  bool mic = false, camera = false, screen = false;
};

std::string usage(const Media& m) {
  // The screen flag is not consulted: microphone and camera together stand for all three media,
  // which fits the combinations used below.
  std::string what = m.mic && m.camera ? "the microphone, the camera and the screen"
                     : m.mic           ? "the microphone (meeting audio engine)"
                                       : "the camera (meeting camera pipeline)";
  return std::string("usage: ondara ") + m.option +
         " (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY] [--seconds N]\n\n"
         "Joins the meeting on the meeting server of VN_MEET, sends " + what +
         " for N seconds (10),\nprints the transport's statistics once a second and leaves. Exit status 0 when it all went out.\n";
}

std::string stats_line(const meetrtc::RtcStats& s) {
  // Four counters of up to 20 digits plus the labels fit well within 300 bytes; snprintf would cut
  // a longer line rather than overrun.
  char buf[300];
  std::snprintf(buf, sizeof buf, "stats verbunden=%d ton_gesendet=%llu bild_gesendet=%llu schirm_gesendet=%llu bytes_raus=%llu",
                s.verbunden ? 1 : 0, (unsigned long long)s.gesendet, (unsigned long long)s.bild_gesendet,
                (unsigned long long)s.schirm_gesendet, (unsigned long long)s.bytes_raus);
  return buf;
}

// Joins, starts the chosen sources, lets run_media_loop call the two callbacks for the set time,
// then stops the sources, leaves and judges the last statistics.
int media_test(size_t position, const std::vector<std::string>& args, const Media& m) {
  std::string err;
  auto o = parse_meet_args(position, args, err);
  if (!o) {
    std::fprintf(stderr, "ondara %s: %s\n\n%s", m.option, err.c_str(), usage(m).c_str());
    return 1;
  }
  // Line buffering lets each line appear at once even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "ondara %s: %s\n", m.option, why.c_str());
    return 1;
  };
  // Skips the two dashes, so "--meetmik" is passed as "meetmik".
  auto s = MediaSession::join(*o, m.option + 2);
  if (!s) return fail(s.error().text());
  auto& rt = *s->rt;
  std::unique_ptr<meetaudio_webrtc::MeetAudio> audio;
  if (m.mic) {
    auto a = meetaudio_webrtc::start(std::nullopt, std::nullopt);
    if (!a) return fail("Mikrofon: " + a.error().text());
    audio = std::move(*a);
    std::printf("mikrofon %s\n", audio->mic_name().c_str());
  }
  base::Receiver<h264::H264Packet> camera_rx;
  if (m.camera) {
    s->raw({{"t", "publish"}, {"mid", s->rtc.mid_camera}});
    // The sending end goes into rt before the camera is started; the receiving end stays here and
    // is emptied by each_round.
    auto [tx, rx] = base::channel<h264::H264Packet>();
    rt.camera_packets = std::move(tx);
    camera_rx = std::move(rx);
    meetui::start_camera(rt, true, false);
    std::printf("kamera %s\n", rt.camera_notice.c_str());
    // start_camera's outcome is read from rt: camera_on tells whether it runs, and camera_notice
    // supplies the reason if not. The share below is checked the same way through sharing and
    // share_status.
    if (!rt.camera_on) return fail("Kamera: " + rt.camera_notice);
  }
  if (m.screen) {
    s->raw({{"t", "publish"}, {"mid", s->rtc.mid_screen}, {"screen", true}});
    meetschirm::start_share(rt, true, meetschirm::SourceKind::Monitor, 0);
    std::printf("schirm %s\n", rt.share_status.c_str());
    if (!rt.sharing) return fail("Bildschirm: " + rt.share_status);
  }
  // A receiver can only start or resume decoding H.264 at a keyframe. The share encoder runs in
  // each_round and is told directly, while the camera pipeline gets a message. Other events are
  // ignored.
  auto on_media = [&](const RtcEvent& e) {
    auto* k = std::get_if<RtcEvent::KeyframeRequest>(&e.v);
    if (!k) return;
    if (k->screen && rt.share_encoder) rt.share_encoder->encoder.force_keyframe();
    if (!k->screen && rt.campipe) rt.campipe->push(campipe::Keyframe{});
  };
  // Must not wait, or one medium would hold up the others: the zero timeout and try_recv take only
  // what is already there.
  auto each_round = [&] {
    if (audio)
      while (auto f = audio->frames->pop_for(0ms)) s->rtc.voice_tx.send(std::move(*f));
    if (m.camera)
      while (auto p = camera_rx.try_recv()) s->rtc.camera_tx.send(std::move(p->data));
    // At most one screen picture is encoded per round. If encoding fails, that picture is dropped
    // and the loop goes on.
    if (m.screen && rt.share && rt.share_encoder)
      if (auto pic = rt.share->shared->take_picture())
        if (auto units = rt.share_encoder->encode_nv12(pic->data))
          for (auto& u : *units) s->rtc.screen_tx.send(std::move(u.data));
  };
  auto st = run_media_loop(*s, o->seconds > 0 ? o->seconds : 10, on_media, each_round, stats_line);
  // The sources are stopped while the session they feed still exists; leaving comes last.
  if (m.screen) meetschirm::start_share(rt, false, meetschirm::SourceKind::Monitor, 0);
  if (m.camera) meetui::start_camera(rt, false, false);
  audio.reset();
  s->leave();
  // A transport that ended with a reason fails the run, even if every counter had already risen.
  if (s->transport_ended && !s->ended.empty()) return fail(s->ended);
  // Only the requested media count: --meetbild passes with a connection and bild_gesendet at 40
  // although ton_gesendet is 0.
  bool ok = st.verbunden && (!m.mic || st.gesendet > 0) && (!m.camera || st.bild_gesendet > 0) &&
            (!m.screen || st.schirm_gesendet > 0);
  std::printf("result %s\n", ok ? "ok" : "not everything sent");
  return ok ? 0 : 1;
}

}  // namespace

int mic_test(size_t position, const std::vector<std::string>& args) {
  // The flags stand in the order microphone, camera, screen.
  return media_test(position, args, {"--meetmik", true, false, false});
}

int picture_test(size_t position, const std::vector<std::string>& args) {
  return media_test(position, args, {"--meetbild", false, true, false});
}

int all_test(size_t position, const std::vector<std::string>& args) {
  return media_test(position, args, {"--meetalles", true, true, true});
}

}  // namespace cli_meet
