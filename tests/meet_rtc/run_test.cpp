/*
 * Checks the meeting transport at two levels. The MeetRtcRun tests call its helpers and the run
 * loop directly, without a network. The MeetRtcNet tests start real transports, with their own
 * threads and UDP sockets, inside a private network. There the usual path is that start() yields a
 * handle with an offer, a far peer answers it, the answer goes in as a command, and the test waits
 * for Connected before it sends media or provokes an end. Reading an event removes it from the
 * handle's channel, so `Events` keeps what it has read for later checks.
 */
#include "meet/rtc/run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "answerer.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/rtc/send.hpp"
#include "netns.hpp"
#include "webrtc/srtp.hpp"

namespace {

using namespace std::chrono_literals;
using meetrtc::RtcEvent;

// Events of a handle, read until `done` says so or 10 s pass.
struct Events {
  // Holds whatever `until` read, including events passed over on the way to the awaited one.
  // Events a test drains itself with try_recv do not land here.
  std::vector<RtcEvent> seen;
  // Tests only newly received events: one that is already in `seen` does not end the wait. The
  // event is stored before `done` runs, so `done` may also judge by the whole history through
  // all().
  bool until(meetrtc::MeetRtc& h, const std::function<bool(const RtcEvent&)>& done) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      // Short waits let the loop look at its deadline again even when no event comes.
      if (auto e = h.events.recv_timeout(20ms)) {
        seen.push_back(std::move(*e));
        if (done(seen.back())) return true;
      }
    }
    return false;
  }
  template <class T>
  bool until(meetrtc::MeetRtc& h) {
    return until(h, [](const RtcEvent& e) { return std::holds_alternative<T>(e.v); });
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (auto& e : seen)
      if (auto* x = std::get_if<T>(&e.v)) out.push_back(*x);
    return out;
  }
};

// Waits for the run's end and returns its reason, which is empty after a requested stop. The
// placeholder differs from the empty text, so a missing Ended cannot pass for a clean stop.
std::string ended_text(meetrtc::MeetRtc& h, Events& ev) {
  EXPECT_TRUE(ev.until<RtcEvent::Ended>(h));
  auto e = ev.all<RtcEvent::Ended>();
  return e.empty() ? "(no Ended)" : e.back().text;
}

class MeetRtcNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty text means success. A fatal failure in SetUp makes GoogleTest skip the test body,
    // so no transport starts outside the private network.
    auto why = rtctest::enter_private_network();
    ASSERT_TRUE(why.empty()) << why;
  }
};

// The wait stays within 1 to 10 ms whatever the deadline. Rounding up matters: 2300 us becomes 3
// ms, because 2 ms would wake the loop 300 us before anything is due. A deadline already past
// still gives 1 ms, not zero or a negative wait.
TEST(MeetRtcRun, WaitTimeIsBoundedAndRoundedUp) {
  auto now = base::Clock::time_point(std::chrono::seconds(100));
  struct Case {
    base::Clock::duration ahead;
    std::chrono::milliseconds wait;
  };
  for (auto [ahead, want] : {Case{500ms, 10ms}, {-5ms, 1ms}, {0ms, 1ms}, {3ms, 3ms}, {2300us, 3ms}, {10ms, 10ms},
                             {9001us, 10ms}, {200us, 1ms}})
    EXPECT_EQ(meetrtc::wait_time(now, now + ahead), want) << ahead.count();
}

// Converting a double that is negative, NaN or too large to an unsigned integer is undefined in
// C++, so these inputs need their own results: 0 for the first two and UINT64_MAX for 1e30, which
// is far above 2^64.
TEST(MeetRtcRun, BitrateIsRoundedUpAndSaturated) {
  EXPECT_EQ(meetrtc::bitrate_value(1234.2), 1235u);
  EXPECT_EQ(meetrtc::bitrate_value(2'000'000), 2'000'000u);
  EXPECT_EQ(meetrtc::bitrate_value(-3), 0u);
  EXPECT_EQ(meetrtc::bitrate_value(1e30), UINT64_MAX);
  EXPECT_EQ(meetrtc::bitrate_value(std::nan("")), 0u);
}

TEST(MeetRtcRun, StackEventsBecomeOneConnectedKeyframeRequestsPerLineAndNoEndOnDisconnect) {
  meetrtc::SharedStats stats;
  auto [tx, rx] = base::channel<RtcEvent>();
  meetrtc::EventState st;
  // `st` outlives the single calls, which is how the second EvConnected is recognised as a repeat.
  // "1" is the camera line and "2" the screen line.
  auto handle = [&](webrtc::PeerEvent e) { meetrtc::handle_stack_event(st, e, "1", "2", stats, tx); };
  handle(webrtc::EvConnected{});
  handle(webrtc::EvConnected{});
  handle(webrtc::EvKeyframeRequest{"0"});  // the voice line
  handle(webrtc::EvKeyframeRequest{"2"});
  handle(webrtc::EvKeyframeRequest{"1"});
  // ICE can recover from Disconnected, so this state must not produce an Ended event.
  handle(webrtc::EvIceState{webrtc::IceState::Disconnected});
  handle(webrtc::EvEgressBitrate{1234.2});
  std::vector<RtcEvent> got;
  while (auto e = rx.try_recv()) got.push_back(std::move(*e));
  // Seven stack events leave three: one Connected, then the screen and camera requests in arrival
  // order. The voice line's request yields nothing, and the bitrate only reaches the stats, with
  // 1234.2 rounded up to 1235.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RtcEvent::Connected>(got[0].v));
  EXPECT_TRUE(std::get<RtcEvent::KeyframeRequest>(got[1].v).screen);
  EXPECT_FALSE(std::get<RtcEvent::KeyframeRequest>(got[2].v).screen);
  auto s = meetrtc::read_stats(stats);
  EXPECT_TRUE(s.verbunden);
  EXPECT_EQ(s.bandbreite, 1235u);
}

TEST(MeetRtcRun, StopBeforeTheStartReturnsWithoutTouchingTheSocket) {
  meetrtc::RunArgs a;
  a.rtc = std::move(*webrtc::Peer::create({}, webrtc::Clock::now()));
  // Set before run() is entered, so the loop has to look at the flag before it does any work.
  a.shared.stop->store(true);
  auto [etx, erx] = base::channel<RtcEvent>();
  a.events = etx;
  auto [ctx, crx] = base::channel<meetrtc::RtcCommand>();
  a.commands = std::move(crx);
  // Acts as a tripwire: an unreadable answer ends a live run with an error, so a successful return
  // shows that the stop came first.
  ctx.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{"not sdp"}});
  EXPECT_FALSE(a.socket.is_open());
  EXPECT_TRUE(meetrtc::run(std::move(a)));
}

TEST_F(MeetRtcNet, OfferHoldsTheThreeMidsInOrderAndTheOwnAddress) {
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h) << h.error().text();
  std::set<std::string> mids{h->mid_voice, h->mid_camera, h->mid_screen};
  // A set drops duplicates, so three entries mean that the three mids differ.
  EXPECT_EQ(mids.size(), 3u);
  auto offer = webrtc::parse_sdp(h->offer_sdp);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->media.size(), 3u);
  // An SDP answer matches media lines by position, so the order is part of the contract as well as
  // the mids.
  EXPECT_EQ(offer->media[0].mid, h->mid_voice);
  EXPECT_EQ(offer->media[1].mid, h->mid_camera);
  EXPECT_EQ(offer->media[2].mid, h->mid_screen);
  EXPECT_EQ(offer->media[0].kind, webrtc::MediaKind::Audio);
  EXPECT_EQ(offer->media[1].kind, webrtc::MediaKind::Video);
  // All three lines share one bundle and therefore one transport, which is why the candidate is
  // checked on the first line.
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{h->mid_voice, h->mid_camera, h->mid_screen}));
  ASSERT_EQ(offer->media[0].candidates.size(), 1u);
  EXPECT_EQ(offer->media[0].candidates[0].address, rtctest::kNetnsAddress);
  EXPECT_EQ(offer->media[0].candidates[0].type, "host");
  EXPECT_EQ(offer->media[0].codecs.front().payload_type, 111);
  EXPECT_EQ(offer->media[1].codecs.size(), 12u);
}

TEST_F(MeetRtcNet, NoRouteOrALoopbackOwnAddressGivesAnOfferWithoutCandidate) {
  // Two ways to end up without a usable own address: no route at all, or a route that yields
  // loopback. In both cases start() still succeeds and the offer simply lists no candidate.
  for (const char* probe : {"1.1.1.1", "127.0.0.1"}) {  // the private network has no route to the first
    setenv("VN_RTC_PROBE", probe, 1);
    auto h = meetrtc::start(std::nullopt);
    ASSERT_TRUE(h) << probe << ": " << h.error().text();
    auto offer = webrtc::parse_sdp(h->offer_sdp);
    ASSERT_TRUE(offer);
    for (auto& m : offer->media) EXPECT_TRUE(m.candidates.empty()) << probe;
  }
  // The environment belongs to the whole process, so later tests need the private network's probe
  // address back.
  setenv("VN_RTC_PROBE", rtctest::kNetnsProbe, 1);
}

TEST_F(MeetRtcNet, TwoTransportsHaveTheirOwnSocketsAndThreadsAndOneProvider) {
  auto a = meetrtc::start(std::nullopt);
  auto b = meetrtc::start(std::nullopt);
  ASSERT_TRUE(a && b);
  // The count is process-wide: a second transport must reuse the crypto provider the first one
  // installed.
  EXPECT_EQ(webrtc::crypto_provider_installs(), 1);
  auto pa = webrtc::parse_sdp(a->offer_sdp), pb = webrtc::parse_sdp(b->offer_sdp);
  ASSERT_TRUE(pa && pb);
  ASSERT_FALSE(pa->media[0].candidates.empty());
  ASSERT_FALSE(pb->media[0].candidates.empty());
  EXPECT_NE(pa->media[0].candidates[0].port, pb->media[0].candidates[0].port);
  EXPECT_NE(a->thread.get_id(), b->thread.get_id());
  // Stopping one leaves the other running.
  a->stop->store(true);
  Events ea;
  EXPECT_EQ(ended_text(*a, ea), "");
  // Gives `b` time to report an end, in case stopping `a` had reached it too.
  std::this_thread::sleep_for(50ms);
  while (auto e = b->events.try_recv()) EXPECT_FALSE(std::holds_alternative<RtcEvent::Ended>(e->v));
  EXPECT_FALSE(b->stop->load());
}

TEST_F(MeetRtcNet, VoiceAndPicturesFlowOverUdpAndStopEndsWithAnEmptyText) {
  rtctest::Answerer far;
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h) << h.error().text();
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{far.answer(h->offer_sdp)}});
  Events ev;
  ASSERT_TRUE(ev.until<RtcEvent::Connected>(*h));
  EXPECT_TRUE(meetrtc::read_stats(*h->stats).verbunden);
  EXPECT_EQ(meetrtc::read_stats(*h->stats).bandbreite, 2'000'000u);
  float phase = 0;
  // Ten frames are sent but the wait below asks for only three, so the test does not depend on
  // every voice packet arriving.
  for (int i = 0; i < 10; ++i) h->voice_tx.send(meetrtc::test_tone_frame(phase));
  base::Bytes au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0x99, 0, 0, 0, 1, 0x65};
  // At 4000 bytes the picture does not fit one ordinary 1500-byte Ethernet frame, so it has to be
  // split and put together again. The payload comparison below proves that this restores it byte
  // for byte.
  au.resize(4000, 0x5A);
  h->camera_tx.send(au);
  h->screen_tx.send(au);
  ASSERT_TRUE(far.wait_for([&] {
    size_t voice = 0, video = 0;
    // Whatever is not on the voice line counts as video, so two pictures can be one camera and one
    // screen frame.
    for (auto& m : far.all<webrtc::MediaData>()) (m.mid == h->mid_voice ? voice : video) += 1;
    return voice >= 3 && video >= 2;
  }));
  for (auto& m : far.all<webrtc::MediaData>()) {
    if (m.mid != h->mid_voice) {
      EXPECT_EQ(m.payload, au);
    }
  }
  auto st = meetrtc::read_stats(*h->stats);
  EXPECT_GE(st.gesendet, 3u);
  EXPECT_EQ(st.bild_gesendet, 1u);
  EXPECT_EQ(st.schirm_gesendet, 1u);

  // Media the other way: voice is decoded, pictures handed on; a picture loss request
  // becomes a keyframe request for the camera.
  far.with([&](webrtc::Peer& p) {
    // The timestamps are 3000 apart, which on RTP's 90 kHz video clock is a thirtieth of a second.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.write(h->mid_camera, 127, uint32_t(i * 3000), au));
    p.request_keyframe(h->mid_camera);
    return 0;
  });
  // The predicate ignores the event it is given and looks at everything seen so far, since
  // pictures and the keyframe request may come in either order.
  ASSERT_TRUE(ev.until(*h, [&](const RtcEvent&) { return ev.all<RtcEvent::Video>().size() >= 3 &&
                                                          !ev.all<RtcEvent::KeyframeRequest>().empty(); }));
  EXPECT_TRUE(ev.all<RtcEvent::Video>()[0].keyframe);
  EXPECT_FALSE(ev.all<RtcEvent::KeyframeRequest>()[0].screen);
  h->stop->store(true);
  EXPECT_EQ(ended_text(*h, ev), "");
  EXPECT_TRUE(std::holds_alternative<RtcEvent::Ended>(ev.seen.back().v));
  // Counted over the whole run, so a repeated Connected at any point before the end would show
  // here.
  EXPECT_EQ(ev.all<RtcEvent::Connected>().size(), 1u);
}

TEST_F(MeetRtcNet, AnswersAreAppliedOnceAndUnreadableOnesEndTheRun) {
  rtctest::Answerer far;
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h);
  auto answer = far.answer(h->offer_sdp);
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{answer}});
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{answer}});  // none pending: dropped
  Events ev;
  ASSERT_TRUE(ev.until<RtcEvent::Connected>(*h));
  // No offer is pending here either, yet this one ends the run where the repeat above was merely
  // dropped: an answer has to be readable before it matters whether anyone waits for it.
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{"v=0\r\nbroken"}});
  auto text = ended_text(*h, ev);
  EXPECT_TRUE(text.starts_with("Antwort unlesbar: ")) << text;
}

TEST_F(MeetRtcNet, RemoteOffersAreAnsweredThroughTheTransportsOwnOutboxOldestFirst) {
  rtctest::Answerer far;
  auto h = meetrtc::start(std::nullopt);
  auto other = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h && other);
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{far.answer(h->offer_sdp)}});
  Events ev;
  ASSERT_TRUE(ev.until<RtcEvent::Connected>(*h));
  // The server side adds one send line, then another: two offers before anybody reads.
  std::vector<std::string> offers;
  // Each round adds a line to the same far peer, so the offers hold four and then five media
  // lines. The differing sizes let the checks below tell which answer belongs to which offer.
  for (int i = 0; i < 2; ++i)
    offers.push_back(far.with([](webrtc::Peer& p) {
      auto cs = p.changes();
      cs.add_media(webrtc::MediaKind::Video, webrtc::Direction::SendOnly);
      return webrtc::render_sdp(cs.apply()->first);
    }));
  for (auto& o : offers) h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{o}});
  std::vector<std::string> answers;
  auto end = std::chrono::steady_clock::now() + 10s;
  // Answers are not events: they wait in the handle's outbox until take_answer fetches them, so
  // this loop polls.
  while (answers.size() < 2 && std::chrono::steady_clock::now() < end) {
    if (auto a = meetrtc::take_answer(*h)) answers.push_back(*a);
    std::this_thread::sleep_for(5ms);
  }
  // Drains the channel directly so that a refused offer shows its own text instead of just a
  // missing answer.
  while (auto e = h->events.try_recv())
    if (auto* n = std::get_if<RtcEvent::Notice>(&e->v)) ADD_FAILURE() << n->text;
    else if (auto* n = std::get_if<RtcEvent::Ended>(&e->v)) ADD_FAILURE() << n->text;
  ASSERT_EQ(answers.size(), 2u);
  auto first = webrtc::parse_sdp(answers[0]), second = webrtc::parse_sdp(answers[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->media.size(), 4u);
  EXPECT_EQ(second->media.size(), 5u);
  // The far side offered to send only, so the matching answer is to receive only.
  EXPECT_EQ(first->media[3].direction, webrtc::Direction::RecvOnly);
  // The second transport lives in the same process, so an outbox shared between handles would show
  // up here.
  EXPECT_FALSE(meetrtc::take_answer(*other));
  EXPECT_TRUE(ev.all<RtcEvent::Notice>().empty());

  // An offer the stack refuses (the voice line turned into video) gives one notice; the run goes on.
  auto bad = *webrtc::parse_sdp(offers[1]);
  // Still valid SDP, so it passes the parser and fails only in the stack. That costs one notice,
  // while the text "garbage" further down cannot be parsed and ends the run.
  bad.media[0].kind = webrtc::MediaKind::Video;
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{webrtc::render_sdp(bad)}});
  ASSERT_TRUE(ev.until<RtcEvent::Notice>(*h));
  EXPECT_TRUE(ev.all<RtcEvent::Notice>()[0].text.starts_with("Angebot: ")) << ev.all<RtcEvent::Notice>()[0].text;
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{"garbage"}});
  auto text = ended_text(*h, ev);
  EXPECT_TRUE(text.starts_with("Angebot unlesbar: ")) << text;
  EXPECT_EQ(ev.all<RtcEvent::Notice>().size(), 1u);
}

TEST_F(MeetRtcNet, GarbageDatagramsNeitherEndTheRunNorBreakTheConnection) {
  rtctest::Answerer far;
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h);
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{far.answer(h->offer_sdp)}});
  Events ev;
  ASSERT_TRUE(ev.until<RtcEvent::Connected>(*h));
  auto offer = *webrtc::parse_sdp(h->offer_sdp);
  // The offer's candidate is the transport's own socket address, so the junk reaches the same
  // socket that carries the media.
  webrtc::Address to = *webrtc::parse_ipv4(offer.media[0].candidates[0].address, offer.media[0].candidates[0].port);
  // Port 0 lets the system pick a free one, so the junk comes from a different address than the
  // connected peer's.
  auto junk = *webrtc::UdpSocket::bind("0.0.0.0", 0);
  std::vector<std::vector<uint8_t>> garbage{{}, {0xFF}, {0x80, 0x60}, std::vector<uint8_t>(3000, 0x90),
                                            {0x00, 0x01, 0x00, 0x50}, {22, 254, 253, 0, 0}};
  // Twenty rounds of six datagrams, from empty to 3000 bytes. Send results are ignored because
  // only the transport's reaction counts.
  for (int round = 0; round < 20; ++round)
    for (auto& g : garbage) (void)junk.send_to(g, to);
  float phase = 0;
  for (int i = 0; i < 5; ++i) h->voice_tx.send(meetrtc::test_tone_frame(phase));
  // Voice sent after the junk still has to arrive, which shows that the connection works and not
  // merely that the thread is alive.
  ASSERT_TRUE(far.wait_for([&] { return far.all<webrtc::MediaData>().size() >= 3; }));
  EXPECT_TRUE(ev.all<RtcEvent::Ended>().empty());
  while (auto e = h->events.try_recv()) EXPECT_FALSE(std::holds_alternative<RtcEvent::Ended>(e->v));
}

TEST_F(MeetRtcNet, LostConsentKeepsTheRunGoingUntilTheTimeoutThenEndsWithAReason) {
  meetrtc::StartOptions opt;
  // Shortened so that the loss plays out within the 10 s that `Events` waits: a check every 100
  // ms, and the end after 1500 ms without consent.
  opt.ice_timing.consent_interval = 100ms;
  opt.ice_timing.consent_missing = 300ms;
  opt.ice_timing.consent_timeout = 1500ms;
  auto h = meetrtc::start(std::nullopt, opt);
  ASSERT_TRUE(h);
  auto far = std::make_unique<rtctest::Answerer>();
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{far->answer(h->offer_sdp)}});
  Events ev;
  ASSERT_TRUE(ev.until<RtcEvent::Connected>(*h));
  auto lost = std::chrono::steady_clock::now();
  far.reset();  // the far side falls silent: consent checks go unanswered
  auto text = ended_text(*h, ev);
  // The last answered check can be up to one 100 ms interval older than `lost`, so the end may
  // come 1400 ms after it. Ending at the 300 ms mark would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 1400ms);  // not ended on the first missing answers
  // Unlike a requested stop, a lost connection must give a reason.
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.find("ICE"), std::string::npos) << text;
}

TEST_F(MeetRtcNet, ReleasingTheHandleWithoutStopEndsTheThread) {
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h);
  auto stop = h->stop;
  // Watches the shared stats through a weak pointer, which does not keep them alive itself.
  auto events_tx_alive = std::weak_ptr<meetrtc::SharedStats>(h->stats);
  { auto gone = std::move(*h); }
  // Checked right after the handle is gone, without a pause, so its release has to set the flag
  // and also wait until the thread has dropped its references.
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(events_tx_alive.expired());  // the thread let go of its references too
}

}  // namespace
