#include "meet/rtc/receive.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "meet/rtc/send.hpp"
#include "receiving.hpp"

namespace {

using namespace rtctest;
using meetrtc::RtcEvent;

struct Receiving : ReceiveHarness {
  OpusEncoder* enc = nullptr;

  explicit Receiving(std::optional<meete2e::E2eKey> k = std::nullopt) : ReceiveHarness(std::move(k)) {
    int err = 0;
    enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  }
  ~Receiving() { opus_encoder_destroy(enc); }

  base::Bytes opus_packet(float& phase) {
    auto pcm = meetrtc::test_tone_frame(phase);
    std::vector<uint8_t> out(2000);
    int n = opus_encode(enc, pcm.data(), 960, out.data(), int(out.size()));
    out.resize(size_t(std::max(n, 0)));
    return out;
  }
  void feed(const std::string& mid, uint64_t seq, base::Bytes payload, int pt = 111) {
    receive(webrtc::MediaData{mid, pt, seq, seq, 0, std::move(payload)});
  }
  std::vector<RtcEvent> take() {
    std::vector<RtcEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  template <class T>
  std::vector<T> take_all() {
    std::vector<T> out;
    for (auto& e : take())
      if (auto* x = std::get_if<T>(&e.v)) out.push_back(*x);
    return out;
  }
};

base::Bytes picture(uint8_t type) {
  base::Bytes au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, type, 0x88};
  for (int i = 0; i < 100; ++i) au.push_back(uint8_t(i * 5 + 1) | 1);
  return au;
}

TEST(MeetRtcReceive, KeyframeDetectionFromTheNalTypes) {
  struct Case {
    base::Bytes bytes;
    bool key;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65, 0x88, 0x80}, true},             // IDR after a 3-byte start code
      {{0, 0, 0, 1, 0x67, 0x42, 0x00}, true},          // SPS after a 4-byte start code
      {{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 1}, true},  // IDR as the second unit
      {{0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x11}, false},   // P slice
      {{0, 0, 0, 1, 0x06, 0x05, 0x00, 0x11}, false},   // SEI (6 | 2 is still 6)
      {{0, 0, 1, 0x65}, false},                        // fewer than five bytes
      {{0x65, 0x67, 0x65, 0x67, 0x65, 0x67}, false},   // no start code
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(meetrtc::is_keyframe(cases[i].bytes), cases[i].key) << i;
}

TEST(MeetRtcReceive, OpenVoiceFrameOpensSealedFramesOnly) {
  auto key = meete2e::E2eKey::random();
  meete2e::Sealer sealer(key, meete2e::MediaKind::Audio);
  base::Bytes plain{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  auto sealed = sealer.seal(plain);
  EXPECT_EQ(meete2e::open_voice_frame(key, sealed), plain);
  auto tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(meete2e::open_voice_frame(key, tampered));
  EXPECT_FALSE(meete2e::open_voice_frame(meete2e::E2eKey::random(), sealed));
  EXPECT_FALSE(meete2e::open_voice_frame(key, base::Bytes(sealed.begin(), sealed.begin() + 30)));
}

TEST(MeetRtcReceive, PacketsBehindAGapWaitForTheMissingOnesAndOnlyLostOnesAreConcealed) {
  Receiving r;
  float phase = 0;
  std::vector<base::Bytes> packets;
  for (int i = 0; i < 40; ++i) packets.push_back(r.opus_packet(phase));
  auto voices = [&] { return r.take_all<RtcEvent::Voice>().size(); };
  r.feed("0", 10, packets[10]);
  ASSERT_EQ(voices(), 1u);
  // 12 before 11: 12 waits, then both play in order and nothing is concealed.
  r.feed("0", 12, packets[12]);
  EXPECT_EQ(voices(), 0u);
  r.feed("0", 11, packets[11]);
  EXPECT_EQ(voices(), 2u);
  EXPECT_EQ(meetrtc::read_stats(r.stats).ton_verdeckt, 0u);

  // 13 lost: 14 waits 60 ms (no playout), then one concealment decode from 14's FEC and 14.
  r.feed("0", 14, packets[14]);
  r.pair.now += 59ms;
  r.timeouts();
  EXPECT_EQ(voices(), 0u);
  r.pair.now += 1ms;
  r.timeouts();
  EXPECT_EQ(voices(), 2u);
  auto st = meetrtc::read_stats(r.stats);
  EXPECT_EQ(st.ton_verdeckt, 1u);
  EXPECT_EQ(st.empfangen, 4u);
  r.feed("0", 13, packets[13]);  // too late: its place was concealed
  r.feed("0", 14, packets[14]);  // repeated
  EXPECT_EQ(voices(), 0u);
  EXPECT_EQ(meetrtc::read_stats(r.stats).empfangen, 4u);

  // Six lost: not concealed; a repeat of a waiting packet counts once.
  r.feed("0", 21, packets[21]);
  r.feed("0", 21, packets[21]);
  r.pair.now += 60ms;
  r.timeouts();
  EXPECT_EQ(voices(), 1u);
  st = meetrtc::read_stats(r.stats);
  EXPECT_EQ(st.ton_verdeckt, 1u);
  EXPECT_EQ(st.empfangen, 5u);
  EXPECT_GT(st.pegel, 0.2f);

  // At most twelve wait: the thirteenth behind a gap lets them go at once.
  for (uint64_t seq = 23; seq < 35; ++seq) r.feed("0", seq, packets[seq]);
  EXPECT_EQ(voices(), 0u);
  r.feed("0", 35, packets[35]);
  EXPECT_EQ(voices(), 14u);  // one concealed (22), then 23..35
  st = meetrtc::read_stats(r.stats);
  EXPECT_EQ(st.ton_verdeckt, 2u);
  EXPECT_EQ(st.empfangen, 18u);
  uint64_t bytes = 0;
  for (int i : {10, 11, 12, 14, 21}) bytes += packets[size_t(i)].size();
  for (int i = 23; i <= 35; ++i) bytes += packets[size_t(i)].size();
  EXPECT_EQ(st.bytes_rein, bytes);
}

TEST(MeetRtcReceive, WithAPlayoutAGapWaitsWhileTheTrackStillHasSoundQueued) {
  Receiving r;
  float phase = 0;
  auto playout = meetaudio_dsp::make_playout();
  // Primed four callbacks deep, as after running dry, so that three pulls take it to its low water.
  playout->lock_anyway()->first_start = 0;
  meetrtc::set_playout(r.playout, playout);
  std::vector<base::Bytes> packets;
  for (int i = 0; i < 8; ++i) packets.push_back(r.opus_packet(phase));
  auto queued = [&] { return meetaudio_dsp::Playout::queued(**playout->lock(), 0); };
  auto pull = [&] {
    std::vector<int16_t> out(480);
    meetaudio_dsp::Playout::pull(**playout->lock(), out);
  };
  r.feed("0", 1, packets[1]);
  r.feed("0", 2, packets[2]);
  ASSERT_EQ(queued(), 1920u);
  r.feed("0", 4, packets[4]);  // 3 is missing
  r.pair.now += 100ms;         // longer than without a playout: 40 ms of sound are still queued
  r.timeouts();
  EXPECT_EQ(queued(), 1920u);
  pull();
  pull();
  pull();
  r.timeouts();
  EXPECT_EQ(queued(), 480u + 960u + 960u);  // 480 left: the wait is over, 3 is concealed and 4 plays
  EXPECT_EQ(meetrtc::read_stats(r.stats).ton_verdeckt, 1u);
  // The longest wait even with sound queued.
  r.feed("0", 6, packets[6]);
  r.pair.now += 119ms;
  r.timeouts();
  EXPECT_EQ(meetrtc::read_stats(r.stats).empfangen, 3u);
  r.pair.now += 1ms;
  r.timeouts();
  EXPECT_EQ(meetrtc::read_stats(r.stats).empfangen, 4u);
}

// A tone whose packets each take 40 to 80 ms (so that many overtake each other), played by
// a speaker that takes 10 ms every 10 ms: after the first second no window misses sound,
// and only the missing packets (there are none) are concealed.
// Random delays as the meeting's delayed path has them: 40-80 ms on one hop, or on both
// (to the relay and from it, 80-160 ms), and a speaker whose callbacks stall now and then
// on a busy machine and then catch up. After the first second no 10-ms window runs dry or
// falls quiet, and at most 0.5 % of the packets are concealed.
TEST(MeetRtcReceive, AToneWithRandomDelaysOf40To80MsPlaysAsOneToneAfterTheFirstSecond) {
  struct Case {
    const char* name;
    int hops;
    uint32_t seed;
    int stall_ms;  // every 1.7 s the speaker pulls nothing this long, then catches up
  } cases[] = {{"one hop", 1, 3, 0}, {"one hop", 1, 11, 0}, {"both hops", 2, 5, 0},
               {"both hops", 2, 17, 0}, {"both hops, stalling speaker", 2, 23, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    Receiving r;
    auto playout = meetaudio_dsp::make_playout();
    meetrtc::set_playout(r.playout, playout);
    std::mt19937 rng(c.seed);
    std::uniform_int_distribution<int> delay(40'000, 80'000);  // microseconds
    float phase = 0;
    struct Arrival {
      std::chrono::microseconds at;
      uint64_t seq;
      base::Bytes payload;
    };
    std::vector<Arrival> arrivals;
    constexpr int kPackets = 1000;  // 20 s
    for (int i = 0; i < kPackets; ++i) {
      int d = 0;
      for (int h = 0; h < c.hops; ++h) d += delay(rng);
      arrivals.push_back({std::chrono::microseconds(i * 20'000 + d), uint64_t(i + 1), r.opus_packet(phase)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.at < b.at; });
    size_t overtaken = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) overtaken += arrivals[i].seq < arrivals[i - 1].seq;
    ASSERT_GT(overtaken, 50u);

    const auto t0 = r.pair.now;
    size_t next = 0, windows = 0, starved = 0, quiet = 0;
    uint64_t concealed_at_1s = 0;
    int owed = 0;  // pulls the stalled speaker still has to make
    std::vector<int16_t> out(480);
    const int end_ms = kPackets * 20 + 200;
    for (int ms = 0; ms <= end_ms; ++ms) {
      r.pair.now = t0 + std::chrono::milliseconds(ms);
      while (next < arrivals.size() && arrivals[next].at <= std::chrono::milliseconds(ms)) {
        r.feed("0", arrivals[next].seq, arrivals[next].payload);
        ++next;
      }
      if (ms % 5 == 0) r.timeouts();
      if (ms % 10 != 0) continue;
      ++owed;
      if (c.stall_ms > 0 && ms % 1700 < c.stall_ms) continue;
      for (; owed > 0; --owed) {
        bool served;
        {
          auto p = playout->lock();
          const auto& q = (**p).sources[0];
          served = q.primed && q.samples.size() >= out.size();
          meetaudio_dsp::Playout::pull(**p, out);
        }
        if (ms == 1000) concealed_at_1s = meetrtc::read_stats(r.stats).ton_verdeckt;
        if (ms <= 1000 || ms > kPackets * 20) continue;
        ++windows;
        starved += !served;
        double power = 0;
        for (int16_t v : out) power += double(v) * v;
        // The tone's RMS is 12000 / sqrt(2); -20 dB of it is about 850.
        quiet += std::sqrt(power / double(out.size())) < 850.0;
      }
    }
    EXPECT_EQ(starved, 0u) << "of " << windows << " windows";
    EXPECT_EQ(quiet, 0u) << "of " << windows << " windows";
    const uint64_t concealed = meetrtc::read_stats(r.stats).ton_verdeckt - concealed_at_1s;
    EXPECT_LE(2 * concealed, windows / 100) << "concealed packets after the first second";
  }
}

// The playout holds as much as the track's arrivals are spread (plus a packet and a pull),
// learnt from a second of packets; a pause in arrivals (a muted sender) starts it afresh.
TEST(MeetRtcReceive, ThePlayoutHoldsAsMuchAsTheArrivalsAreSpread) {
  Receiving r;
  auto playout = meetaudio_dsp::make_playout();
  meetrtc::set_playout(r.playout, playout);
  auto least = [&] { return (**playout->lock()).sources[0].least; };
  float phase = 0;
  const auto t0 = r.pair.now;
  uint64_t seq = 1;
  // Every other packet 60 ms late: they arrive in pairs, overtaken.
  auto send = [&](int packets, int late_ms, std::chrono::milliseconds from) {
    struct A {
      std::chrono::milliseconds at;
      uint64_t seq;
    };
    std::vector<A> order;
    for (int i = 0; i < packets; ++i, ++seq)
      order.push_back({from + std::chrono::milliseconds(i * 20 + (seq % 2 ? late_ms : 0)), seq});
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.at < b.at; });
    for (auto& a : order) {
      r.pair.now = t0 + a.at;
      r.feed("0", a.seq, r.opus_packet(phase));
    }
  };
  send(40, 60, 0ms);  // 0.8 s: not yet a second
  EXPECT_EQ(least(), 0u);
  send(60, 60, 800ms);
  EXPECT_EQ(least(), 60u * 48 + 1440);
  // Half a second without packets, then an even pace: the old spread is forgotten.
  send(80, 0, 2500ms);
  EXPECT_EQ(least(), 1440u);
}

TEST(MeetRtcReceive, VoiceGoesToThePlayoutWithLevelsOrOutAsEvents) {
  Receiving r;
  float phase = 0;
  // Without playout and without a known owner: Voice events under id 0, no levels.
  r.feed("0", 1, r.opus_packet(phase));
  auto first = r.take();
  ASSERT_EQ(first.size(), 1u);
  auto* v = std::get_if<RtcEvent::Voice>(&first[0].v);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source, 0u);
  EXPECT_EQ(v->samples.size(), 960u);

  auto playout = meetaudio_dsp::make_playout();
  meetrtc::set_playout(r.playout, playout);
  r.feed("0", 2, r.opus_packet(phase));
  auto levels = r.take_all<RtcEvent::Level>();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].source, 0u);
  EXPECT_GT(levels[0].level, 0.2f);
  EXPECT_LE(levels[0].level, 1.0f);
  auto lock = playout->lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->sources[0].samples.size(), 960u);
}

TEST(MeetRtcReceive, ASecondVoiceTrackOfAnActiveParticipantGetsItsOwnIdWithoutLevels) {
  Receiving r;
  float phase = 0;
  meetrtc::set_track(r.tracks, "0", {5, false});
  meetrtc::set_track(r.tracks, "7", {5, false});
  auto playout = meetaudio_dsp::make_playout();
  meetrtc::set_playout(r.playout, playout);
  r.feed("0", 1, r.opus_packet(phase));
  EXPECT_EQ(r.take_all<RtcEvent::Level>().size(), 1u);
  r.pair.now += 1s;
  r.feed("7", 1, r.opus_packet(phase));  // no m-line "7" here: counts as voice
  EXPECT_TRUE(r.take_all<RtcEvent::Level>().empty());
  uint64_t want = (uint64_t(1) << 63) | (uint64_t(2) << 40) | 5;
  auto lock = playout->lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->sources.count(want), 1u);
  EXPECT_EQ((*lock)->sources.count(5), 1u);
}

TEST(MeetRtcReceive, AnIdleOldTrackIsReplacedAndTheNewOneBecomesPrimary) {
  Receiving r;
  float phase = 0;
  meetrtc::set_track(r.tracks, "0", {5, false});
  meetrtc::set_track(r.tracks, "7", {5, false});
  r.feed("0", 1, r.opus_packet(phase));
  r.take();
  r.pair.now += 3s;
  r.feed("7", 1, r.opus_packet(phase));
  auto voice = r.take_all<RtcEvent::Voice>();
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0].source, 5u);
  EXPECT_EQ(r.side.decoders.size(), 1u);
}

TEST(MeetRtcReceive, SealedMeetingsWarnOnceAboutTheOldFormatAndDropBadFramesSilently) {
  auto key = meete2e::E2eKey::random();
  Receiving r(key);
  float phase = 0;
  auto old = r.opus_packet(phase);
  old.insert(old.begin(), {0xE2, 0x00});
  for (int i = 0; i < 3; ++i) r.feed("0", uint64_t(1 + i), old);
  auto notices = r.take_all<RtcEvent::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "A participant uses an outdated end-to-end format - they must update.");

  meete2e::Sealer sealer(key, meete2e::MediaKind::Audio);
  auto good = sealer.seal(r.opus_packet(phase));
  auto bad = good;
  bad.back() ^= 0x40;
  r.feed("0", 10, bad);
  EXPECT_TRUE(r.take().empty());
  r.feed("0", 11, good);
  EXPECT_EQ(r.take_all<RtcEvent::Voice>().size(), 1u);
  // The same sealed frame again under a new sequence number: a replay, dropped.
  r.feed("0", 12, good);
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(meetrtc::read_stats(r.stats).empfangen, 1u);
}

TEST(MeetRtcReceive, VideoIsAttributedAndATrackWithoutPictureAsksForKeyframesOncePerSecond) {
  Receiving r;
  r.pair.connect();
  const auto& cam = r.pair.mid_camera;
  meetrtc::set_track(r.tracks, cam, {42, true});
  auto kf_requests = [&] {
    r.pair.pump();
    size_t n = 0;
    for (auto& e : r.pair.remote.all<webrtc::EvKeyframeRequest>()) n += e.mid == cam;
    return n;
  };
  r.feed(cam, 100, picture(0x41), 127);
  auto video = r.take_all<RtcEvent::Video>();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].peer, 42u);
  EXPECT_TRUE(video[0].screen);
  EXPECT_FALSE(video[0].keyframe);
  EXPECT_EQ(video[0].codec, "H264");
  EXPECT_EQ(video[0].data, picture(0x41));
  EXPECT_EQ(kf_requests(), 1u);
  r.pair.now += 500ms;
  r.feed(cam, 101, picture(0x41), 127);
  EXPECT_EQ(kf_requests(), 1u);  // within the second: no new request
  r.pair.now += 600ms;
  r.feed(cam, 102, picture(0x41), 127);
  EXPECT_EQ(kf_requests(), 2u);
  r.feed(cam, 103, picture(0x65), 127);  // a keyframe makes it decodable
  r.pair.now += 1100ms;
  r.feed(cam, 104, picture(0x41), 127);
  EXPECT_EQ(kf_requests(), 2u);
  r.pair.now += 1600ms;  // a long pause: not decodable until the next keyframe
  r.feed(cam, 105, picture(0x41), 127);
  EXPECT_EQ(kf_requests(), 3u);
  r.feed(cam, 106, picture(0x41), 99);  // a payload type the line has not negotiated
  auto last = r.take_all<RtcEvent::Video>();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().codec, "?");
  EXPECT_EQ(meetrtc::read_stats(r.stats).bild_empfangen, 7u);
}

TEST(MeetRtcReceive, TheMidsKindChoosesThePathAndUnknownMidsAreVoice) {
  Receiving r;
  float phase = 0;
  r.feed(r.pair.mid_camera, 1, r.opus_packet(phase), 127);
  EXPECT_EQ(r.take_all<RtcEvent::Video>().size(), 1u);
  r.feed("0", 1, r.opus_packet(phase), 111);
  EXPECT_EQ(r.take_all<RtcEvent::Voice>().size(), 1u);
  r.feed("9", 1, r.opus_packet(phase), 111);
  EXPECT_EQ(r.take_all<RtcEvent::Voice>().size(), 1u);
}

TEST(MeetRtcReceive, SealedVideoIsOpenedAndForgedOrReplayedFramesDropped) {
  auto key = meete2e::E2eKey::random();
  Receiving r(key);
  const auto& cam = r.pair.mid_camera;
  meete2e::Sealer sealer(key, meete2e::MediaKind::Video);
  auto sealed = sealer.seal_video(picture(0x65));
  ASSERT_FALSE(sealed.empty());
  r.feed(cam, 1, sealed, 127);
  auto v = r.take_all<RtcEvent::Video>();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].data, picture(0x65));
  EXPECT_TRUE(v[0].keyframe);
  r.feed(cam, 2, sealed, 127);         // replay
  r.feed(cam, 3, picture(0x65), 127);  // unsealed
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(meetrtc::read_stats(r.stats).bild_empfangen, 3u);  // counted before opening
}

}  // namespace
