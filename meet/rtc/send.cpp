/*
 * Turns queued voice frames and coded pictures into timestamped, optionally sealed writes on the
 * WebRTC peer. make_send_side builds the encoder, the sealers and the time origin that voice_tick
 * and picture_step then work on. Both change the one SendSide without a lock, so they belong on a
 * single thread. Voice goes out only after find_voice_payload_type has succeeded, while pictures
 * look up their own payload type. A failed peer write becomes a notice and the run goes on; an
 * Opus error is returned to the caller.
 */
#include "meet/rtc/send.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/i18n.hpp"

namespace meetrtc {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values, which a plain char can hold, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

// The whole text has to be the number: "+5" gives 5, while "5x", "-1", "++5" and a value beyond 64
// bits give 3. "0" is accepted and makes voice_tick drop every waiting frame.
size_t voice_queue_limit(const char* value) {
  constexpr size_t kDefault = 3;
  if (!value) return kDefault;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return kDefault;
  return size_t(std::min<uint64_t>(n, std::numeric_limits<size_t>::max()));
}

VoiceFrame test_tone_frame(float& phase) {
  constexpr float kStep = 0.057595868f;  // 2 pi 440 / 48000
  constexpr float kTwoPi = 6.2831855f;
  VoiceFrame out(960);
  for (auto& s : out) {
    float v = std::sin(phase) * 12000.0f;
    s = int16_t(std::clamp(v, -32768.0f, 32767.0f));
    phase += kStep;
    // Wrapping keeps phase small; a growing float would lose the precision the step needs.
    if (phase > kTwoPi) phase -= kTwoPi;
  }
  return out;
}

std::optional<int> choose_payload_type(const webrtc::Peer& rtc, const std::string& mid, std::string_view name) {
  for (int pt : rtc.payload_types(mid))
    if (auto c = rtc.codec(mid, pt); c && same_name(c->name, name)) return pt;
  return std::nullopt;
}

Result<SendSide> make_send_side(const std::optional<meete2e::E2eKey>& key, Clock::time_point t0, size_t limit) {
  SendSide s;
  int err = 0;
  s.encoder.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  if (!s.encoder || err != OPUS_OK) return base::fail("Opus-Kodierer: " + std::string(opus_strerror(err)));
  // Opus adds in-band FEC data only when it also expects packet loss, so this setting and the next
  // work as a pair.
  opus_encoder_ctl(s.encoder.get(), OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(s.encoder.get(), OPUS_SET_PACKET_LOSS_PERC(10));
  s.limit = limit;
  s.t0 = t0;
  s.next_tick = t0;
  if (key) {
    s.voice_sealer.emplace(*key, meete2e::MediaKind::Audio);
    s.camera_sealer.emplace(*key, meete2e::MediaKind::Video);
    s.screen_sealer.emplace(*key, meete2e::MediaKind::Video);
  }
  return s;
}

void find_voice_payload_type(SendSide& s, const SendContext& c) {
  if (!s.voice_pt) s.voice_pt = choose_payload_type(c.rtc, c.mid_voice, "opus");
}

Status voice_tick(SendSide& s, const SendContext& c, base::Receiver<VoiceFrame>& voice_rx, Clock::time_point now) {
  using namespace std::chrono_literals;
  if (now < s.next_tick) return base::ok();
  // Stepping from the planned time, not from now, keeps the average rate when a pass runs late.
  // After a long stall the schedule restarts instead of catching up in a burst: due at 0 ms and
  // called at 150, the next tick becomes 20, and as 120 is less than 150 it is set to 150.
  s.next_tick += 20ms;
  if (s.next_tick + 100ms < now) s.next_tick = now;
  while (auto f = voice_rx.try_recv()) s.queue.push_back(std::move(*f));
  uint64_t dropped = 0;
  // The oldest frames go, which bounds the delay: with limit 3 and 5 waiting, 2 are dropped and
  // the newest 3 stay.
  while (s.queue.size() > s.limit) {
    s.queue.pop_front();
    ++dropped;
  }
  update_stats(c.stats, [&](RtcStats& st) {
    st.ton_verworfen += dropped;
    // Taken before this tick removes its own frame, so 1 means that nothing stays behind.
    st.ton_stau = uint32_t(s.queue.size());
  });
  if (s.queue.empty()) return base::ok();
  VoiceFrame frame = std::move(s.queue.front());
  s.queue.pop_front();
  // The frame has already left the queue, so voice from before the payload type is known is
  // discarded instead of piling up.
  if (!s.voice_pt) return base::ok();
  if (c.voice_muted.load()) {
    // Muted time still passes on the media clock, so the receiver places the first
    // packets after the unmute by their real distance from the last ones.
    s.voice_time += frame.size();
    return base::ok();
  }
  int n = opus_encode(s.encoder.get(), frame.data(), int(frame.size()), s.opus_out.data(), int(s.opus_out.size()));
  if (n < 0) return base::fail("Opus: " + std::string(opus_strerror(n)));
  base::ByteView encoded(s.opus_out.data(), size_t(n));
  // encoded is only a view, so the sealed bytes have to live out here until the write is done.
  base::Bytes sealed;
  if (s.voice_sealer) {
    sealed = s.voice_sealer->seal(encoded);
    encoded = sealed;
  }
  if (c.rtc.has_writer(c.mid_voice)) {
    // The sample count is kept in 64 bits and cut to RTP's 32-bit timestamp, which is meant to
    // wrap.
    auto w = c.rtc.write(c.mid_voice, *s.voice_pt, uint32_t(s.voice_time), encoded);
    if (!w) {
      c.events.send(RtcEvent{RtcEvent::Notice{"senden: " + w.error().text()}});
    } else {
      update_stats(c.stats, [&](RtcStats& st) {
        st.gesendet += 1;
        st.bytes_raus += encoded.size();
      });
    }
  }
  // Advances after a failed write or without a writer too, so the lost 20 ms remain a gap in the
  // timestamps.
  s.voice_time += 960;
  return base::ok();
}

void picture_step(SendSide& s, const SendContext& c, bool screen, base::Receiver<base::Bytes>& rx,
                  Clock::time_point now) {
  auto picture = rx.try_recv();
  if (!picture) return;
  const std::string& mid = screen ? c.mid_screen : c.mid_camera;
  auto& pt = screen ? s.screen_pt : s.camera_pt;
  if (!pt) pt = choose_payload_type(c.rtc, mid, "H264");
  // The picture is already out of the channel, so it is dropped here and not kept until the track
  // can send.
  if (!pt || !c.rtc.has_writer(mid)) return;
  auto& last = screen ? s.screen_time : s.camera_time;
  uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - s.t0).count());
  // Microseconds to 90 kHz ticks, rounded down: 33,333 us gives 2,999.
  uint64_t t = us * 9 / 100;
  // Receivers group a picture's packets by timestamp, so two pictures must not share one: a second
  // picture at tick 2,999 gets 3,000.
  if (t <= last) t = last + 1;
  last = t;
  base::ByteView payload = *picture;
  base::Bytes sealed;
  if (auto& sealer = screen ? s.screen_sealer : s.camera_sealer) {
    sealed = sealer->seal_video(*picture);
    payload = sealed;
  }
  auto w = c.rtc.write(mid, *pt, uint32_t(t), payload);
  if (!w) {
    const char* fmt = screen ? "Bildschirm senden: {}" : "Bild senden: {}";
    c.events.send(RtcEvent{RtcEvent::Notice{i18n::tr_fmt(fmt, w.error().text())}});
    return;
  }
  update_stats(c.stats, [&](RtcStats& st) {
    (screen ? st.schirm_gesendet : st.bild_gesendet) += 1;
    st.bytes_raus += payload.size();
  });
}

}  // namespace meetrtc
