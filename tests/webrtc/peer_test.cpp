#include "webrtc/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "tests/support/webrtc_side.hpp"
#include "webrtc/codecs.hpp"

namespace {

using namespace webrtc;
using namespace std::chrono_literals;

const Address kA{{10, 0, 0, 1}, 4000};
const Address kB{{10, 0, 0, 2}, 5000};

using Side = testsupport::PeerSide;

struct Call {
  Side a, b;
  Clock::time_point now = Clock::now();
  // Whether a datagram arrives; `n` counts the datagrams a sent.
  std::function<bool(const Side& from, const std::vector<uint8_t>&)> link = [](auto&, auto&) { return true; };
  std::vector<std::string> mids;
  // When set, a datagram that passes `link` arrives at the time this gives (a path with a queue).
  std::function<Clock::time_point(const Side& from, const std::vector<uint8_t>&)> arrive_at;
  struct InFlight {
    Side *from, *to;
    std::vector<uint8_t> bytes;
  };
  std::multimap<Clock::time_point, InFlight> in_flight;
  bool in_place = false;  // datagrams handed over to be decrypted where they lie

  explicit Call(std::vector<SrtpProfile> answer_profiles = {}, bool wrong_fingerprint = false,
                const std::function<void(Sdp&)>& edit_answer = {}, const std::function<void(Sdp&)>& edit_offer = {}) {
    PeerConfig ca;
    ca.role = IceRole::Controlling;
    PeerConfig cb;
    cb.role = IceRole::Controlled;
    if (!answer_profiles.empty()) cb.srtp_profiles = answer_profiles;
    a.peer = std::move(*Peer::create(ca, now));
    b.peer = std::move(*Peer::create(cb, now));
    a.self = kA;
    b.self = kB;
    EXPECT_TRUE(a.peer->add_local_candidate(kA));
    auto cs = a.peer->changes();
    mids = {cs.add_media(MediaKind::Audio, Direction::SendRecv), cs.add_media(MediaKind::Video, Direction::SendRecv),
            cs.add_media(MediaKind::Video, Direction::SendRecv)};
    auto offer = cs.apply();
    EXPECT_TRUE(offer);
    // Through the SDP text, as signalling carries it.
    if (edit_offer) edit_offer(offer->first);
    auto offer_in = parse_sdp(render_sdp(offer->first));
    EXPECT_TRUE(offer_in);
    auto answer = b.peer->accept_offer(*offer_in);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    if (wrong_fingerprint)
      for (auto& m : answer->media) m.fingerprint = "sha-256 00:11:22";
    if (edit_answer) edit_answer(*answer);
    auto answer_in = parse_sdp(render_sdp(*answer));
    EXPECT_TRUE(answer_in);
    EXPECT_TRUE(a.peer->accept_answer(offer->second, *answer_in));
  }

  void drain(Side& from, Side& to) {
    while (true) {
      auto out = from.peer->poll_output();
      if (std::holds_alternative<OutTimeout>(out)) return;
      if (auto* t = std::get_if<OutTransmit>(&out)) {
        EXPECT_EQ(t->to, to.self);
        if (!link(from, t->bytes)) continue;
        if (arrive_at) {
          auto due = arrive_at(from, t->bytes);
          in_flight.emplace(due, InFlight{&from, &to, std::move(t->bytes)});
        } else if (in_place)
          to.peer->handle_input_in_place(t->bytes, from.self, now);
        else
          to.peer->handle_input(t->bytes, from.self, now);
      } else {
        from.events.push_back(std::get<PeerEvent>(out));
      }
    }
  }
  void run_for(std::chrono::milliseconds d, std::chrono::milliseconds step = 5ms) {
    auto end = now + d;
    while (now < end) {
      while (!in_flight.empty() && in_flight.begin()->first <= now) {
        auto f = std::move(in_flight.begin()->second);
        in_flight.erase(in_flight.begin());
        f.to->peer->handle_input(f.bytes, f.from->self, now);
      }
      a.peer->handle_timeout(now);
      b.peer->handle_timeout(now);
      drain(a, b);
      drain(b, a);
      now += step;
    }
  }
  bool connected() const { return !a.all<EvConnected>().empty() && !b.all<EvConnected>().empty(); }
};

std::vector<uint8_t> access_unit(uint8_t type, size_t size, uint8_t seed) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, type};
  for (size_t i = 0; i < size; ++i) au.push_back(uint8_t(seed + i) | 0x01);
  return au;
}

TEST(Peer, OfferAnswerConnectsAndCarriesVoiceAndPicturesBothWays) {
  Call c;
  EXPECT_EQ(c.mids, (std::vector<std::string>{"0", "1", "2"}));
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.a.all<EvConnected>().size(), 1u);
  ASSERT_FALSE(c.a.all<EvEgressBitrate>().empty());
  EXPECT_EQ(c.a.all<EvEgressBitrate>()[0].bits_per_second, 2'000'000);
  EXPECT_EQ(c.a.peer->payload_types("0"), (std::vector<int>{111}));
  // The answerer keeps the offered numbers, all H.264 variants among them.
  EXPECT_EQ(c.b.peer->payload_types("1").size(), default_codecs(MediaKind::Video).size());

  std::vector<uint8_t> opus(80, 0x33);
  ASSERT_TRUE(c.a.peer->write("0", 111, 960, opus));
  auto au = access_unit(0x65, 5000, 9);
  ASSERT_TRUE(c.a.peer->write("1", 127, 90000, au));
  auto screen = access_unit(0x41, 300, 3);
  ASSERT_TRUE(c.b.peer->write("2", 125, 3000, screen));  // packetisation mode 0
  c.run_for(100ms);
  auto got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].mid, "0");
  EXPECT_EQ(got[0].payload_type, 111);
  EXPECT_EQ(got[0].payload, opus);
  EXPECT_EQ(got[1].mid, "1");
  EXPECT_EQ(got[1].payload_type, 127);
  EXPECT_EQ(got[1].payload, au);
  EXPECT_GT(got[1].last_seq, got[1].first_seq);
  auto back = c.a.all<MediaData>();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].mid, "2");
  EXPECT_EQ(back[0].payload, screen);

  // A keyframe request on the receiving side reaches the sender on the right m-line.
  c.b.peer->request_keyframe("1");
  c.run_for(20ms);
  auto kf = c.a.all<EvKeyframeRequest>();
  ASSERT_EQ(kf.size(), 1u);
  EXPECT_EQ(kf[0].mid, "1");
}

// Handing the datagrams over (set-up included) carries the same media as copying them,
// and a packet altered on the way is still refused.
TEST(Peer, DatagramsDecryptedWhereTheyLieCarryTheSameMedia) {
  Call c;
  c.in_place = true;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  std::vector<uint8_t> opus(80, 0x33);
  ASSERT_TRUE(c.a.peer->write("0", 111, 960, opus));
  auto au = access_unit(0x65, 5000, 9);
  ASSERT_TRUE(c.a.peer->write("1", 127, 90000, au));
  auto small = access_unit(0x41, 300, 3);
  ASSERT_TRUE(c.a.peer->write("1", 127, 93000, small));
  c.run_for(100ms);
  auto got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mid, "0");
  EXPECT_EQ(got[0].payload, opus);
  EXPECT_EQ(got[1].mid, "1");
  EXPECT_EQ(got[1].payload, au);
  EXPECT_EQ(got[2].payload, small);
  EXPECT_EQ(got[2].rtp_time, 93000u);

  ASSERT_TRUE(c.a.peer->write("0", 111, 1920, opus));
  int sent = 0;
  for (auto out = c.a.peer->poll_output(); !std::holds_alternative<OutTimeout>(out); out = c.a.peer->poll_output())
    if (auto* t = std::get_if<OutTransmit>(&out)) {
      t->bytes.back() ^= 0x01;  // the tag no longer matches
      c.b.peer->handle_input_in_place(t->bytes, kA, c.now);
      ++sent;
    }
  EXPECT_EQ(sent, 1);
  c.run_for(20ms);
  EXPECT_EQ(c.b.all<MediaData>().size(), 3u);
}

TEST(Peer, VoiceWrittenUnderChosenNumbersArrivesUnderThemAndTheLineGoesOnAfterTheHighest) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  const uint16_t next = c.a.peer->next_seq("0");
  // As a relay forwards what came reordered: 0, 2, 1; then 4 after a loss; then the line's own.
  for (uint16_t k : {0, 2, 1, 4}) {
    std::vector<uint8_t> opus(40, uint8_t(k + 1));
    ASSERT_TRUE(c.a.peer->write_numbered("0", 111, 960u * k, opus, uint16_t(next + k)));
  }
  EXPECT_EQ(c.a.peer->next_seq("0"), uint16_t(next + 5));
  ASSERT_TRUE(c.a.peer->write("0", 111, 960 * 5, std::vector<uint8_t>(40, 6)));
  EXPECT_FALSE(c.a.peer->write_numbered("1", 127, 0, std::vector<uint8_t>(40, 1), 7)) << "H.264 is the line's to number";
  c.run_for(100ms);
  auto got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), 5u);
  std::vector<uint64_t> seqs;
  for (auto& m : got) seqs.push_back(m.first_seq - got[0].first_seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 2, 1, 4, 5}));
  EXPECT_EQ(got[2].rtp_time, 960u);
  EXPECT_EQ(got[2].payload, std::vector<uint8_t>(40, 2));
}

TEST(Peer, ALostVideoPacketIsRepairedByNackAndRetransmission) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  int rtp_from_a = 0;
  c.link = [&](const Side& from, const std::vector<uint8_t>& d) {
    if (&from == &c.a && classify(d) == DatagramKind::Rtp && ++rtp_from_a == 2) return false;
    return true;
  };
  auto au1 = access_unit(0x65, 4000, 1), au2 = access_unit(0x41, 2000, 2);
  ASSERT_TRUE(c.a.peer->write("1", 127, 1000, au1));
  ASSERT_TRUE(c.a.peer->write("1", 127, 4000, au2));
  c.run_for(100ms);
  auto got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, au1);
  EXPECT_EQ(got[1].payload, au2);
}

TEST(Peer, EachSrtpProfileComesUpWhenTheAnswererAllowsOnlyIt) {
  for (auto p : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm}) {
    Call c({p});
    c.run_for(2s);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.a.peer->srtp_profile(), p);
    std::vector<uint8_t> opus(60, 0x44);
    ASSERT_TRUE(c.b.peer->write("0", 111, 0, opus));
    c.run_for(20ms);
    ASSERT_EQ(c.a.all<MediaData>().size(), 1u);
  }
}

TEST(Peer, AFingerprintThatDiffersGivesNoMediaAndEndsThePeer) {
  Call c({}, true);
  c.run_for(2s);
  EXPECT_TRUE(c.a.all<EvConnected>().empty());
  EXPECT_FALSE(c.a.peer->alive());
  EXPECT_FALSE(c.a.peer->write("0", 111, 0, std::vector<uint8_t>(10, 1)));
}

// H.264 answers agree on the profile; the level may differ and a missing profile-level-id
// (as webrtcbin answers) takes ours.
TEST(Peer, AnH264AnswerIsMatchedByItsProfileNotItsLevel) {
  struct Case {
    const char* fmtp;
    bool negotiated;
  };
  for (const auto& c : std::vector<Case>{{"packetization-mode=1;level-asymmetry-allowed=1", true},
                                         {"packetization-mode=1;profile-level-id=42001f", true},
                                         {"packetization-mode=1;profile-level-id=420034", true},
                                         {"packetization-mode=1;profile-level-id=4d001f", false},
                                         {"packetization-mode=0;profile-level-id=42001f", false}}) {
    Call call({}, false, [&](Sdp& answer) {
      for (auto& m : answer.media)
        if (m.kind == MediaKind::Video) {
          std::erase_if(m.codecs, [](const SdpCodec& k) { return k.payload_type != 127; });
          m.codecs.front().fmtp = c.fmtp;
        }
    });
    auto pts = call.a.peer->payload_types(call.mids[1]);
    EXPECT_EQ(pts == std::vector<int>{127}, c.negotiated) << c.fmtp;
  }
}

// Port 0 refuses an m-line unless it is "bundle-only" (webrtcbin's renegotiation offers).
TEST(Peer, ABundleOnlyLineWithPortZeroIsNotRefused) {
  for (bool bundle_only : {true, false}) {
    auto a = Peer::create({}, Clock::now());
    PeerConfig cb;
    cb.role = IceRole::Controlled;
    auto b = Peer::create(cb, Clock::now());
    ASSERT_TRUE(a && b);
    auto cs = (*a)->changes();
    cs.add_media(MediaKind::Audio, Direction::SendRecv);
    std::string video = cs.add_media(MediaKind::Video, Direction::SendRecv);
    auto offer = cs.apply();
    ASSERT_TRUE(offer);
    offer->first.media[1].port = 0;
    offer->first.media[1].bundle_only = bundle_only;
    auto text = parse_sdp(render_sdp(offer->first));
    ASSERT_TRUE(text);
    auto answer = (*b)->accept_offer(*text);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*b)->payload_types(video).empty(), !bundle_only);
    EXPECT_EQ(answer->media[1].port == 0, !bundle_only);
  }
}

TEST(Peer, LoopbackAndOtherUnusableAddressesAreRefusedAsCandidates) {
  auto p = Peer::create({}, Clock::now());
  ASSERT_TRUE(p);
  for (Address a : {Address{{127, 0, 0, 1}, 5}, Address{{169, 254, 1, 1}, 5}, Address{{224, 0, 0, 1}, 5},
                    Address{{0, 0, 0, 0}, 5}, Address{{255, 255, 255, 255}, 5}})
    EXPECT_FALSE((*p)->add_local_candidate(a)) << a.text();
  EXPECT_TRUE((*p)->add_local_candidate(Address{{10, 77, 0, 1}, 5}));
}

TEST(Peer, GarbageDatagramsAndBadAnswersDoNotEndIt) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  for (auto d : {std::vector<uint8_t>{}, std::vector<uint8_t>(30, 0x80), std::vector<uint8_t>(30, 0x16),
                 std::vector<uint8_t>(40, 0x00), std::vector<uint8_t>(2000, 0xFF)})
    c.a.peer->handle_input(d, kB, c.now);
  EXPECT_TRUE(c.a.peer->alive());
  EXPECT_FALSE(c.a.peer->accept_answer(PendingOffer{99}, Sdp{}));
  std::vector<uint8_t> opus(10, 1);
  ASSERT_TRUE(c.a.peer->write("0", 111, 0, opus));
  c.run_for(20ms);
  EXPECT_EQ(c.b.all<MediaData>().size(), 1u);
}

// Only H.264 goes through the depacketiser; the other video codecs of the table go on as
// their packets came, under their own payload type.
TEST(Peer, OtherVideoCodecsArePassedOnPerPacketAndAFrameFreedByTheWaitKeepsItsPayloadType) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  std::vector<std::vector<uint8_t>> vp8{{0x90, 0x80, 0x01, 0x9d, 0x01, 0x2a}, {0x80, 0x00, 0x55, 0x66}};
  for (size_t i = 0; i < vp8.size(); ++i) ASSERT_TRUE(c.b.peer->write("1", 96, uint32_t(3000 * i), vp8[i]));
  c.run_for(50ms);
  auto got = c.a.all<MediaData>();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < vp8.size(); ++i) {
    EXPECT_EQ(got[i].payload_type, 96);
    EXPECT_EQ(got[i].payload, vp8[i]);
    EXPECT_EQ(got[i].first_seq, got[i].last_seq);
  }
  EXPECT_EQ(c.a.peer->codec("1", 96)->name, "VP8");

  // Mode 0 (125, retransmitted as 107): the first packet of a picture and every retransmission
  // are lost, so the next picture comes out only when the wait gives the broken one up.
  bool first = true;
  c.link = [&](const Side& from, const std::vector<uint8_t>& d) {
    if (&from != &c.b || classify(d) != DatagramKind::Rtp) return true;
    int pt = d[1] & 0x7F;
    if (pt == 107) return false;
    return !(pt == 125 && std::exchange(first, false));
  };
  ASSERT_TRUE(c.b.peer->write("1", 125, 6000, access_unit(0x65, 1000, 1)));
  ASSERT_TRUE(c.b.peer->write("1", 125, 9000, access_unit(0x41, 300, 2)));
  c.run_for(600ms);
  got = c.a.all<MediaData>();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back().rtp_time, 9000u);
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].payload_type, 125);
}

// The sender takes its loss from the transport-wide feedback once that arrives (receiver
// reports then no longer count), so the lossy case shows that path working.
TEST(Peer, ReportsAndTransportWideFeedbackFlowAndReportedLossLowersTheEstimate) {
  for (bool lossy : {false, true}) {
    Call c;
    c.run_for(2s);
    ASSERT_TRUE(c.connected());
    int n = 0;
    // The lossy link drops every third RTP packet from a to b; reports and b's traffic pass.
    c.link = [&](const Side& from, const std::vector<uint8_t>& d) {
      if (!lossy || &from != &c.a || classify(d) != DatagramKind::Rtp) return true;
      return ++n % 3 != 0;
    };
    auto before_a = c.a.peer->reports_received(), before_b = c.b.peer->reports_received();
    std::vector<uint8_t> opus(60, 0x21);
    // 5 s of voice and 1.7 Mbit/s of pictures: enough traffic to show room above the seed.
    auto picture = access_unit(0x41, 8400, 5);
    for (int i = 0; i < 250; ++i) {
      ASSERT_TRUE(c.a.peer->write("0", 111, uint32_t(i * 960), opus));
      if (i % 2 == 0) {
        ASSERT_TRUE(c.a.peer->write("1", 127, uint32_t(i * 1800), picture));
      }
      c.run_for(20ms);
    }
    SCOPED_TRACE(lossy ? "lossy" : "clean");
    EXPECT_GE(c.a.peer->reports_received() - before_a, 3u);
    EXPECT_GE(c.b.peer->reports_received() - before_b, 3u);
    EXPECT_GE(c.b.peer->feedback_sent(), 40u);  // every 100 ms while packets arrive
    EXPECT_EQ(c.a.peer->feedback_received(), c.b.peer->feedback_sent());
    auto rates = c.a.all<EvEgressBitrate>();
    ASSERT_FALSE(rates.empty());
    if (lossy) {
      EXPECT_LT(rates.back().bits_per_second, 1'500'000);
    } else {
      EXPECT_GT(rates.back().bits_per_second, 2'000'000);
      EXPECT_LE(rates.back().bits_per_second, 2'500'000);  // never above the desired bitrate
    }
  }
}

// The offer's extension ids (here other than this stack's own) are the call's: both sides
// write and read the transport-wide numbers and mids under them, so feedback flows and
// each camera's pictures arrive on its own line.
TEST(Peer, TheOfferersExtensionIdsAreWrittenAndReadByBothSides) {
  Call c({}, false, {}, [](Sdp& offer) {
    for (auto& m : offer.media)
      for (auto& e : m.extmaps) e.id = e.uri.ends_with("sdes:mid") ? 9 : e.uri.find("transport-wide") != std::string::npos ? 12 : e.id;
  });
  for (auto* s : {&c.a, &c.b}) EXPECT_EQ(s->peer->extension_ids(), (ExtensionIds{9, 12}));
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.a.peer->write("1", 127, uint32_t(i * 3000), access_unit(i == 0 ? 0x65 : 0x41, 3000, uint8_t(i))));
    ASSERT_TRUE(c.b.peer->write("2", 127, uint32_t(i * 3000), access_unit(i == 0 ? 0x65 : 0x41, 3000, uint8_t(i))));
    c.run_for(20ms);
  }
  c.run_for(300ms);
  EXPECT_GT(c.a.peer->feedback_received(), 5u);
  EXPECT_GT(c.b.peer->feedback_received(), 5u);
  auto mids_of = [](const Side& s) {
    std::map<std::string, int> n;
    for (auto& d : s.all<MediaData>()) ++n[d.mid];
    return n;
  };
  EXPECT_EQ(mids_of(c.b), (std::map<std::string, int>{{"1", 50}}));
  EXPECT_EQ(mids_of(c.a), (std::map<std::string, int>{{"2", 50}}));
}

// The path from a to b has a 1.2 Mbit/s bottleneck; a's camera sends what the estimate
// allows, as the meeting's encoders do. The queue's growth in the transport-wide feedback
// brings the estimate under the bottleneck, and it climbs back once the bottleneck is gone.
TEST(Peer, ABottleneckOnThePathForcesTheSendRateDownAndItRecoversWhenItClears) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  double capacity = 1'200'000;
  auto queue_free = c.now;
  c.arrive_at = [&](const Side& from, const std::vector<uint8_t>& d) {
    if (&from != &c.a || capacity == 0) return c.now;
    auto wire = std::chrono::microseconds(int64_t(double(d.size() + 28) * 8e6 / capacity));
    queue_free = std::max(queue_free, c.now) + wire;
    return queue_free + 20ms;
  };
  auto estimate = [&] { return c.a.all<EvEgressBitrate>().back().bits_per_second; };
  auto send_pictures = [&](std::chrono::seconds d, std::vector<double>& seen) {
    for (int i = 0; i < d.count() * 25; ++i) {  // 25 pictures a second, each the estimate's share
      auto au = access_unit(i % 50 == 0 ? 0x65 : 0x41, size_t(estimate() / 25 / 8), uint8_t(i));
      ASSERT_TRUE(c.a.peer->write("1", 127, uint32_t(i * 3600), au));
      c.run_for(40ms, 1ms);
      seen.push_back(estimate());
    }
  };
  std::vector<double> squeezed, freed;
  // The seed overshoots for the second the queue needs to show; at 85 % of the bottleneck
  // that queue takes a while to drain.
  send_pictures(15s, squeezed);
  auto first_under = std::find_if(squeezed.begin(), squeezed.end(), [&](double r) { return r < capacity; });
  ASSERT_NE(first_under, squeezed.end());
  EXPECT_LE(first_under - squeezed.begin(), 50);  // within 2 s
  EXPECT_LT(squeezed.back(), capacity);
  EXPECT_GT(*std::min_element(squeezed.begin(), squeezed.end()), 0.4 * capacity);
  EXPECT_LT(queue_free - c.now, 300ms);  // it did drain once the rate came down

  capacity = 0;
  send_pictures(15s, freed);
  EXPECT_GT(freed.back(), 1'500'000);
  EXPECT_FALSE(c.b.all<MediaData>().empty());
}

TEST(Peer, RembCapsTheEstimateBelowTheLossBasedOne) {
  SendEstimator e(2'000'000, 2'500'000);
  EXPECT_EQ(e.value(), 2'000'000u);
  e.on_remb(800'000);
  EXPECT_EQ(e.value(), 800'000u);
  e.on_remb(9'000'000);
  EXPECT_EQ(e.value(), 2'000'000u);
  auto t = SendEstimator::Clock::now();
  e.on_loss(0, t);
  e.on_loss(0, t + std::chrono::milliseconds(300));  // at most one increase a second
  EXPECT_EQ(e.value(), 2'161'000u);
  for (int i = 0; i < 100; ++i) e.on_loss(255, t);
  EXPECT_EQ(e.value(), SendEstimator::kMinimum);
}

}  // namespace

namespace {

// A large picture leaves paced at the estimate (2 Mbit/s at the start), and voice written
// after it does not wait behind it.
TEST(Peer, PicturesArePacedAndVoiceNeverWaitsBehindThem) {
  Call c;
  c.run_for(2s);
  ASSERT_TRUE(c.connected());
  const size_t before = c.b.all<MediaData>().size();
  // 60 kB: about 0.25 s at 2 Mbit/s.
  ASSERT_TRUE(c.a.peer->write("1", 127, 90000, access_unit(0x65, 60'000, 5)));
  std::vector<uint8_t> opus(80, 0x33);
  ASSERT_TRUE(c.a.peer->write("0", 111, 960, opus));
  EXPECT_GT(c.a.peer->paced_delay(), 150ms);
  c.run_for(10ms, 1ms);
  auto got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), before + 1) << "the voice came at once, the picture not yet";
  EXPECT_EQ(got.back().mid, "0");
  c.run_for(150ms, 1ms);
  EXPECT_EQ(c.b.all<MediaData>().size(), before + 1) << "the picture took its time";
  c.run_for(200ms, 1ms);
  got = c.b.all<MediaData>();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got.back().mid, "1");
  EXPECT_EQ(got.back().payload.size(), access_unit(0x65, 60'000, 5).size());
  EXPECT_EQ(c.a.peer->paced_drops(), 0u);

  // Pictures faster than the path: the pacer's queue stays bounded (half a second, plus
  // the last picture it took: about 0.25 s each), whole pictures go, and the sender is
  // asked for a keyframe on that line.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(c.a.peer->write("1", 127, uint32_t(93000 + i * 3000), access_unit(0x41, 60'000, uint8_t(i))));
  EXPECT_LT(c.a.peer->paced_delay(), 800ms);
  EXPECT_GT(c.a.peer->paced_drops(), 0u);
  c.run_for(1ms, 1ms);
  auto asks = c.a.all<EvKeyframeRequest>();
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks.back().mid, "1");
}

}  // namespace
