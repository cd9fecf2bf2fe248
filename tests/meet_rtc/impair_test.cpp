// The receive path behind a seeded impairment link (drop, bursts, duplicates, reordering)
// between two real stack peers: voice is put back in order and conceals exactly what was lost,
// video losses are repaired by NACK and RTX so every picture arrives once and in order.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <random>
#include <set>

#include "meet/rtc/receive.hpp"
#include "meet/rtc/send.hpp"
#include "receiving.hpp"
#include "webrtc/classify.hpp"

namespace {

using namespace rtctest;
using meetrtc::RtcEvent;

struct Impairment {
  std::mt19937 rng;
  double drop = 0, duplicate = 0, reorder = 0;
  int burst = 0;  // a drop takes out this many packets in a row (1 = single losses)
  int burst_left = 0;
  int dropped = 0;
  std::optional<std::vector<uint8_t>> held;
  std::vector<uint16_t> delivered;  // RTP sequence numbers in delivery order
  explicit Impairment(uint32_t seed) : rng(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::vector<std::vector<uint8_t>> operator()(std::vector<uint8_t> d, bool retransmission) {
    std::vector<std::vector<uint8_t>> out;
    if (!retransmission) {
      if (burst_left > 0 || chance(drop)) {
        burst_left = burst_left > 0 ? burst_left - 1 : burst - 1;
        ++dropped;
        return out;
      }
      if (chance(reorder) && !held) {
        held = std::move(d);
        return out;
      }
    }
    bool twice = !retransmission && chance(duplicate);
    out.push_back(d);
    if (twice) out.push_back(d);
    if (held) out.push_back(std::move(*std::exchange(held, std::nullopt)));
    for (auto& p : out) delivered.push_back(uint16_t(p[2] << 8 | p[3]));
    return out;
  }
};

struct Impaired : ReceiveHarness {
  Impaired(Impairment& imp, int impaired_pt) {
    pair.on_client_event = [this](webrtc::PeerEvent& e) {
      if (auto* m = std::get_if<webrtc::MediaData>(&e)) {
        receive(*m);
      } else {
        pair.client.events.push_back(e);
      }
    };
    pair.connect();
    pair.link = [&imp, this, impaired_pt](const PeerSide& from, std::vector<uint8_t> d) {
      if (&from != &pair.remote || webrtc::classify(d) != webrtc::DatagramKind::Rtp)
        return std::vector<std::vector<uint8_t>>{std::move(d)};
      bool retransmission = (d[1] & 0x7F) != impaired_pt;
      return imp(std::move(d), retransmission);
    };
  }
};

TEST(MeetRtcImpaired, VoiceIsPutBackInOrderAndConcealsExactlyWhatWasLost) {
  for (uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Impairment imp(seed);
    imp.drop = 0.08;
    imp.duplicate = 0.05;
    imp.reorder = 0.08;
    imp.burst = seed == 42 ? 7 : 1;  // one run with long bursts, which are not concealed
    Impaired r(imp, 111);
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
    float phase = 0;
    for (int i = 0; i < 300; ++i) {
      auto pcm = meetrtc::test_tone_frame(phase);
      std::vector<uint8_t> pkt(2000);
      int n = opus_encode(enc, pcm.data(), 960, pkt.data(), int(pkt.size()));
      pkt.resize(size_t(n));
      ASSERT_TRUE(r.pair.remote.peer->write(r.pair.mid_voice, 111, uint32_t(i * 960), pkt));
      r.pair.run_for(20ms);
    }
    opus_encoder_destroy(enc);
    r.pair.now += 1s;
    r.timeouts();
    // Every packet that arrived is decoded once, in sequence, whatever the order it came in
    // (but one before the very first); the runs of missing ones of at most five are concealed.
    ASSERT_FALSE(imp.delivered.empty());
    std::set<int> arrived;
    for (uint16_t s : imp.delivered)
      if (int d = int16_t(uint16_t(s - imp.delivered.front())); d >= 0) arrived.insert(d);
    uint64_t counted = arrived.size(), concealed = 0;
    for (auto it = arrived.begin(); std::next(it) != arrived.end(); ++it)
      if (int gap = *std::next(it) - *it - 1; gap >= 1 && gap <= 5) concealed += uint64_t(gap);
    auto st = meetrtc::read_stats(r.stats);
    EXPECT_EQ(st.empfangen, counted);
    EXPECT_EQ(st.ton_verdeckt, concealed);
    EXPECT_LT(counted, 300u);
    if (imp.burst == 1) {
      EXPECT_GT(concealed, 0u);
    }
  }
}

TEST(MeetRtcImpaired, SingleVideoLossesAreRepairedAndEveryPictureArrivesOnceInOrder) {
  Impairment imp(3);
  imp.drop = 0.04;
  imp.duplicate = 0.04;
  imp.reorder = 0.04;
  imp.burst = 1;
  Impaired r(imp, 127);
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 60; ++i) {
    base::Bytes au{0, 0, 0, 1, uint8_t(i == 0 ? 0x65 : 0x41)};
    for (int k = 0; k < 3500; ++k) au.push_back(uint8_t(k * 3 + i) | 1);
    if (i == 0) au.insert(au.begin(), {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xAB});
    sent.push_back(au);
    ASSERT_TRUE(r.pair.remote.peer->write(r.pair.mid_camera, 127, uint32_t(i * 3000), au));
    r.pair.run_for(40ms);
  }
  r.pair.run_for(500ms);
  std::vector<base::Bytes> got;
  while (auto e = r.events.try_recv())
    if (auto* v = std::get_if<RtcEvent::Video>(&e->v)) got.push_back(v->data);
  EXPECT_GT(imp.dropped, 2);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
  // Nothing was lost for good, so the track never asked for a keyframe.
  EXPECT_TRUE(r.pair.remote.all<webrtc::EvKeyframeRequest>().empty());
}

}  // namespace
