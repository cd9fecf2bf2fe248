/*
 * Drives the sending half of the meeting transport one step at a time and checks what reaches a
 * remote peer. Frames go into channels, a voice tick or picture step takes them out, and the
 * packets are read back from the far end by media section. Time is the pair's own clock, which the
 * tests move by hand, so lateness and media times come out as exact numbers. Connecting comes
 * before anything is sent, and the pair has to be pumped or run before the far end is read.
 */
#include "meet/rtc/send.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

#include "pair.hpp"

namespace {

using namespace rtctest;
using meetrtc::RtcEvent;

// Owns everything a send step touches. Members are destroyed in reverse order, so ctx goes before
// the pair, stats and mute flag it was built from.
struct Sending {
  Pair pair;
  meetrtc::SharedStats stats;
  std::atomic<bool> muted{false};
  base::Receiver<RtcEvent> events;
  base::Sender<RtcEvent> events_tx;
  base::Sender<meetrtc::VoiceFrame> voice_tx;
  base::Receiver<meetrtc::VoiceFrame> voice_rx;
  base::Sender<base::Bytes> camera_tx;
  base::Receiver<base::Bytes> camera_rx;
  meetrtc::SendSide side;
  std::unique_ptr<meetrtc::SendContext> ctx;

  explicit Sending(size_t limit = 3, std::optional<meete2e::E2eKey> key = std::nullopt,
                   std::vector<webrtc::SdpCodec> remote_video = {})
      : pair(std::move(remote_video)) {
    std::tie(events_tx, events) = base::channel<RtcEvent>();
    std::tie(voice_tx, voice_rx) = base::channel<meetrtc::VoiceFrame>();
    std::tie(camera_tx, camera_rx) = base::channel<base::Bytes>();
    side = std::move(*meetrtc::make_send_side(key, pair.now, limit));
    // The context refers to this fixture's mute flag, an atomic that cannot be copied, so a test
    // can flip muted between two ticks and the next tick sees it.
    ctx.reset(new meetrtc::SendContext{*pair.client.peer, pair.mid_voice, pair.mid_camera, pair.mid_screen, stats,
                                       muted, events_tx});
  }
  void connect() {
    pair.connect();
    meetrtc::find_voice_payload_type(side, *ctx);
    // Restarts the tick schedule at the clock as it stands after connecting: the first tick() is
    // due at once and the next one 20 ms later.
    side.next_tick = pair.now;
  }
  // Does not move the clock; a test advances pair.now itself before it expects another tick to be
  // due.
  Status tick() { return meetrtc::voice_tick(side, *ctx, voice_rx, pair.now); }
  std::vector<webrtc::MediaData> received(const std::string& mid) {
    std::vector<webrtc::MediaData> out;
    for (auto& m : pair.remote.all<webrtc::MediaData>())
      if (m.mid == mid) out.push_back(m);
    return out;
  }
  // Empties the event channel; events other than notices are discarded on the way, so a second
  // call returns just what came since.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    while (auto e = events.try_recv())
      if (auto* n = std::get_if<RtcEvent::Notice>(&e->v)) out.push_back(n->text);
    return out;
  }
};

// 960 mono samples are 20 ms at 48 kHz, one tick's worth of sound; the value 0 gives silence.
meetrtc::VoiceFrame constant(int16_t v) { return meetrtc::VoiceFrame(960, v); }

// Returns the loudest absolute sample, which tells the tone (amplitude 12000) from silence even
// after lossy coding. Samples are widened to int first, so -32768 has an absolute value.
int decoded_peak(const std::vector<uint8_t>& packet) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> pcm(960);
  int n = opus_decode(d, packet.data(), int(packet.size()), pcm.data(), 960, 0);
  opus_decoder_destroy(d);
  int peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(pcm[i])));
  return peak;
}

// Builds an H.264 access unit of 323 bytes: parameter sets, then one slice whose NAL header is
// `type` (0x65 for a key picture, 0x41 for a dependent one). Equal types give equal bytes, so a
// test can compare a received payload with a fresh call.
base::Bytes picture(uint8_t type) {
  base::Bytes au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, type, 0x88};
  // Setting the lowest bit keeps every filler byte nonzero, so no start code can appear inside the
  // slice.
  for (int i = 0; i < 300; ++i) au.push_back(uint8_t(i * 7 + 1) | 1);
  return au;
}

TEST(MeetRtcSend, VoiceQueueLimitFromTheEnvironmentValue) {
  struct Case {
    const char* value;
    size_t limit;
  };
  // Anything not wholly a non-negative number that fits falls back to 3, including trailing
  // letters and the twenty nines, which exceed 64 bits. A leading plus is accepted, and 0 is a
  // real limit, not a fallback.
  for (auto [v, want] : {Case{nullptr, 3}, {"", 3}, {"abc", 3}, {"-2", 3}, {"+", 3}, {"+5", 5}, {"0", 0},
                         {"12", 12}, {"99999999999999999999", 3}, {"4x", 3}})
    EXPECT_EQ(meetrtc::voice_queue_limit(v), want) << (v ? v : "(unset)");
}

TEST(MeetRtcSend, TestToneStartsAtZeroAndContinuesItsPhase) {
  float phase = 0;
  auto a = meetrtc::test_tone_frame(phase);
  ASSERT_EQ(a.size(), 960u);
  EXPECT_EQ(a[0], 0);
  // One step of 440 Hz at 48 kHz is 0.0576 rad; its sine times 12000 is 690.8, truncated to 690.
  EXPECT_EQ(a[1], 690);
  float continued = phase;
  auto b = meetrtc::test_tone_frame(phase);
  // The phase left by the first call is the angle of the next frame's first sample, so there is no
  // jump between frames.
  EXPECT_EQ(b[0], int16_t(std::sin(continued) * 12000.0f));
  EXPECT_GT(phase, 0.0f);
  EXPECT_LE(phase, 6.2831855f);
  // 440 Hz: 8.8 periods per frame, so about 17 or 18 sign changes.
  int changes = 0;
  for (size_t i = 1; i < a.size(); ++i) changes += (a[i - 1] < 0) != (a[i] < 0);
  EXPECT_NEAR(changes, 17.6, 1.0);
}

TEST(MeetRtcSend, BacklogIsCutToTheLimitAndTheOldestKeptFrameLeavesFirst) {
  Sending s(3);
  s.connect();
  float phase = 0;
  for (int i = 0; i < 7; ++i) s.voice_tx.send(meetrtc::test_tone_frame(phase));
  for (int i = 0; i < 3; ++i) s.voice_tx.send(constant(0));  // frames 8..10: silence
  ASSERT_TRUE(s.tick());
  auto st = meetrtc::read_stats(s.stats);
  EXPECT_EQ(st.ton_verworfen, 7u);
  // Still 3 although one frame has gone out: the backlog is counted before the tick takes its
  // frame.
  EXPECT_EQ(st.ton_stau, 3u);
  EXPECT_EQ(st.gesendet, 1u);
  // Two frames remain for three ticks; the last finds the queue empty, which brings the backlog
  // figure to 0 without raising the sent count.
  for (int i = 0; i < 3; ++i) {
    s.pair.now += 20ms;
    ASSERT_TRUE(s.tick());
  }
  s.pair.pump();
  st = meetrtc::read_stats(s.stats);
  EXPECT_EQ(st.gesendet, 3u);
  EXPECT_EQ(st.ton_stau, 0u);
  auto got = s.received(s.pair.mid_voice);
  ASSERT_EQ(got.size(), 3u);
  for (auto& m : got) {
    EXPECT_EQ(m.payload_type, 111);
    EXPECT_LT(decoded_peak(m.payload), 200) << "a dropped tone frame was sent";
  }
  EXPECT_EQ(st.bytes_raus, got[0].payload.size() + got[1].payload.size() + got[2].payload.size());
}

TEST(MeetRtcSend, ZeroLimitDropsEveryFrame) {
  Sending s(0);
  s.connect();
  s.voice_tx.send(constant(100));
  s.voice_tx.send(constant(100));
  ASSERT_TRUE(s.tick());
  auto st = meetrtc::read_stats(s.stats);
  EXPECT_EQ(st.ton_verworfen, 2u);
  EXPECT_EQ(st.ton_stau, 0u);
  EXPECT_EQ(st.gesendet, 0u);
}

TEST(MeetRtcSend, TicksCatchUpShortStallsButNotLongOnes) {
  // A limit of 10 keeps all ten frames, so a tick that sends nothing cannot be blamed on a dropped
  // frame.
  Sending s(10);
  s.connect();
  auto start = s.pair.now;
  for (int i = 0; i < 10; ++i) s.voice_tx.send(constant(0));
  ASSERT_TRUE(s.tick());
  EXPECT_EQ(s.side.next_tick, start + 20ms);
  // 50 ms late: the missed ticks follow one per pass.
  s.pair.now = start + 70ms;
  int sent_now = 0;
  // Two passes more than there are ticks due: they must send nothing, as the next tick is due at
  // 80 ms and the clock stands at 70.
  for (int pass = 0; pass < 5; ++pass) {
    auto before = meetrtc::read_stats(s.stats).gesendet;
    ASSERT_TRUE(s.tick());
    sent_now += int(meetrtc::read_stats(s.stats).gesendet - before);
  }
  EXPECT_EQ(sent_now, 3);  // ticks at 20, 40 and 60 ms
  EXPECT_EQ(s.side.next_tick, start + 80ms);
  // 250 ms late: the tick moves to now instead.
  s.pair.now = start + 330ms;
  ASSERT_TRUE(s.tick());
  EXPECT_EQ(s.side.next_tick, s.pair.now);
}

TEST(MeetRtcSend, MutedFramesAreTakenAtTheTickRateAndTheirTimePassesOnTheMediaClock) {
  Sending s(3);
  s.connect();
  s.voice_tx.send(constant(0));
  ASSERT_TRUE(s.tick());
  EXPECT_EQ(s.side.voice_time, 960u);
  s.muted = true;
  for (int i = 0; i < 3; ++i) {
    s.voice_tx.send(constant(0));
    s.pair.now += 20ms;
    ASSERT_TRUE(s.tick());
  }
  // One sent frame plus three muted ones, 960 samples each.
  EXPECT_EQ(s.side.voice_time, 4 * 960u);
  EXPECT_TRUE(s.side.queue.empty());
  s.muted = false;
  s.voice_tx.send(constant(0));
  s.pair.now += 20ms;
  ASSERT_TRUE(s.tick());
  EXPECT_EQ(meetrtc::read_stats(s.stats).gesendet, 2u);
  // On the wire: consecutive numbers, the second packet 80 ms of media time after the first.
  s.pair.run_for(50ms);
  auto got = s.received(s.pair.mid_voice);
  ASSERT_EQ(got.size(), 2u);
  // Muted frames use up no sequence numbers, so the receiver sees a pause in time and not lost
  // packets.
  EXPECT_EQ(got[1].first_seq, got[0].first_seq + 1);
  EXPECT_EQ(got[1].rtp_time - got[0].rtp_time, 4 * 960u);
}

TEST(MeetRtcSend, AFrameOpusRefusesEndsTheRun) {
  Sending s;
  s.connect();
  // 100 samples are about 2.1 ms at 48 kHz, shorter than the smallest Opus frame of 2.5 ms (120
  // samples).
  s.voice_tx.send(meetrtc::VoiceFrame(100, 0));
  auto r = s.tick();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Opus: ")) << r.error().text();
}

TEST(MeetRtcSend, BeforeTheConnectionFramesAdvanceMediaTimeWithoutSending) {
  Sending s;
  // Called directly in place of connect(), so the payload type is known and the absent connection
  // alone keeps the frame from being sent.
  meetrtc::find_voice_payload_type(s.side, *s.ctx);
  ASSERT_EQ(s.side.voice_pt, 111);  // known from the answer already
  s.voice_tx.send(constant(0));
  ASSERT_TRUE(s.tick());
  EXPECT_EQ(s.side.voice_time, 960u);
  EXPECT_EQ(meetrtc::read_stats(s.stats).gesendet, 0u);
  EXPECT_TRUE(s.notices().empty());
}

TEST(MeetRtcSend, PicturesGetStrictlyRisingNinetyKilohertzTimes) {
  Sending s;
  s.connect();
  // Picture times count from t0 at 90 kHz, so one second gives 90000.
  s.side.t0 = s.pair.now - 1s;
  s.camera_tx.send(picture(0x65));
  s.camera_tx.send(picture(0x41));
  meetrtc::picture_step(s.side, *s.ctx, false, s.camera_rx, s.pair.now);
  EXPECT_EQ(s.side.camera_time, 90000u);
  meetrtc::picture_step(s.side, *s.ctx, false, s.camera_rx, s.pair.now);  // the same microsecond
  // With no time passed the computed value would again be 90000; it is raised by one, since
  // packets sharing an RTP time count as one picture.
  EXPECT_EQ(s.side.camera_time, 90001u);
  s.pair.pump();
  auto got = s.received(s.pair.mid_camera);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, picture(0x65));
  EXPECT_EQ(got[0].payload_type, 127);  // the first H.264 entry of the table both sides have
  auto st = meetrtc::read_stats(s.stats);
  EXPECT_EQ(st.bild_gesendet, 2u);
  EXPECT_EQ(st.schirm_gesendet, 0u);
}

TEST(MeetRtcSend, PayloadTypeFollowsWhatTheAnswerKept) {
  // An answerer with only packetisation mode 0 of the baseline profile.
  auto table = webrtc::default_codecs(webrtc::MediaKind::Video);
  std::vector<webrtc::SdpCodec> only;
  for (auto& c : table)
    if (c.payload_type == 125) only.push_back(c);
  Sending s(3, std::nullopt, only);
  s.connect();
  s.side.t0 = s.pair.now;
  // The step takes its receiver as an argument, so the camera channel can feed the screen; the
  // flag alone picks the media section and the counter.
  s.camera_tx.send(picture(0x65));
  meetrtc::picture_step(s.side, *s.ctx, true, s.camera_rx, s.pair.now + 1ms);  // the screen step
  s.pair.pump();
  auto got = s.received(s.pair.mid_screen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload_type, 125);
  EXPECT_EQ(got[0].payload, picture(0x65));
  EXPECT_EQ(meetrtc::read_stats(s.stats).schirm_gesendet, 1u);
}

TEST(MeetRtcSend, SealedMeetingsSealVoiceAndPicturesPerKind) {
  auto key = meete2e::E2eKey::random();
  Sending s(3, key);
  s.connect();
  s.voice_tx.send(constant(0));
  ASSERT_TRUE(s.tick());
  s.camera_tx.send(picture(0x65));
  meetrtc::picture_step(s.side, *s.ctx, false, s.camera_rx, s.pair.now + 1ms);
  s.pair.pump();
  auto voice = s.received(s.pair.mid_voice);
  auto video = s.received(s.pair.mid_camera);
  ASSERT_EQ(voice.size(), 1u);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(voice[0].payload[0], 0xE3);
  ASSERT_TRUE(meete2e::open_audio_frame(key, voice[0].payload));
  EXPECT_NE(video[0].payload, picture(0x65));
  meete2e::ReplayWindow w;
  // Unlike voice, opening a picture takes a replay window, a fresh one here.
  auto opened = meete2e::open_frame(key, w, video[0].payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, picture(0x65));
  // Voice and camera carry different sender salts.
  EXPECT_NE(s.side.voice_sealer->salt(), s.side.camera_sealer->salt());
  // The screen sealer exists although no screen picture was sent: the sealers come with the key,
  // not with the first frame.
  EXPECT_NE(s.side.camera_sealer->salt(), s.side.screen_sealer->salt());
}

}  // namespace
