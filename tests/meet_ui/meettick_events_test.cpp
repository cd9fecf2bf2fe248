// The meeting tick: notice log, the signalling events, SDP exchange, microphone and
// the transport's media events, on a manual clock with a transport made of channels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "media/bgeffect/campipe.hpp"
#include "meettick_rig.hpp"

namespace {

using namespace std::chrono_literals;
using ticktest::json;
using ticktest::TickRig;
namespace ev = meetsig::ev;

// Puts the process into one time zone for the length of a scope. tzset makes the C library read TZ
// again, so the local time conversion follows the new value. The variable belongs to the whole
// process, so two guards must not overlap; the loop below makes a new one for each case.
struct TzGuard {
  testsupport::EnvGuard env{"TZ"};
  explicit TzGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(TickNotices, LocalTimeOfDayFollowsTheZoneAndItsDaylightTime) {
  // In a TZ string the sign counts westwards, so CET-1 is one hour ahead of UTC, and the M rules
  // give the last Sundays of March and October. Hence 22:13 becomes 23:13 in November, while 04:26
  // in July becomes 06:26, two hours on. Seconds are cut off, not rounded. The last case is one
  // minute past a UTC midnight.
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    const char* want;
  } cases[] = {
      {"UTC0", 1'700'000'000, "22:13"},                      // 2023-11-14 22:13:20 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'700'000'000, "23:13"},  // standard time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'690'000'000, "06:26"},  // 04:26:40 UTC in summer
      {"UTC0", 1'700'006'400 - 1'700'006'400 % 86'400 + 60, "00:01"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    EXPECT_EQ(meetui::local_hhmm(std::chrono::system_clock::time_point(std::chrono::seconds(c.unix_seconds))), c.want)
        << c.tz << " " << c.unix_seconds;
  }
}

TEST(TickNotices, NoticesOfATickAppearInTheLogAtTheNextTickWithOneStamp) {
  TzGuard tz("UTC0");
  TickRig r;
  r.push(ev::Dazu{ticktest::person(4, "Clara")});
  r.push(ev::ForceMuted{"audio"});
  // This tick handles both events but only queues their notices; the next one moves them into the
  // log, which is why the log is still empty here.
  r.tick();
  EXPECT_TRUE(r.rt().log.empty());
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Clara ist dazugekommen", "Der Gastgeber hat dich stummgeschaltet"}));
  r.tick();
  // The manual clock is not advanced between the ticks, so a stamp computed after the fact equals
  // the one the tick wrote.
  const std::string stamp = meetui::local_hhmm(r.clock->wall_now());
  EXPECT_EQ(r.rt().log, (std::vector<std::string>{stamp + " Clara ist dazugekommen",
                                                  stamp + " Der Gastgeber hat dich stummgeschaltet"}));
  EXPECT_TRUE(r.rt().notices.empty());
}

TEST(TickSdp, OneOfferPerMeetingAnswerPublishesThreeTracksInOrder) {
  TickRig r;
  // The welcome arrives twice within one tick, and still a single offer may go out; offer_sent
  // remembers that it has.
  r.push(ev::Willkommen{1, "r", "t", 0, {}, "s"});
  r.push(ev::Willkommen{1, "r", "t", 0, {}, "s"});
  r.tick();
  auto sent = r.sent();
  ASSERT_EQ(TickRig::kinds(sent), "offer");
  EXPECT_EQ(sent[0]["sdp"], "v=0 own offer");
  EXPECT_TRUE(r.m->offer_sent);

  r.push(ev::Sdp{"answer", "v=0 server answer"});
  r.tick();
  auto cmd = r.rtc_commands.try_recv();
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<meetrtc::RtcCommand::Answer>(cmd->v));
  EXPECT_EQ(std::get<meetrtc::RtcCommand::Answer>(cmd->v).sdp, "v=0 server answer");
  sent = r.sent();
  ASSERT_EQ(sent.size(), 4u);
  // The mids must follow the order of the tracks, and only the third is announced as a screen.
  // Reading sent() earlier took the offer out, so these four messages are all from the tick that
  // handled the answer.
  EXPECT_EQ(sent[0], (json{{"t", "publish"}, {"mid", "0"}, {"screen", false}}));
  EXPECT_EQ(sent[1], (json{{"t", "publish"}, {"mid", "1"}, {"screen", false}}));
  EXPECT_EQ(sent[2], (json{{"t", "publish"}, {"mid", "2"}, {"screen", true}}));
  EXPECT_EQ(sent[3], (json{{"cmd", "Mute"}, {"kind", "video"}, {"on", true}}));  // camera off
  EXPECT_TRUE(r.m->published);

  // A server offer goes to the transport; its answer goes back to the server.
  r.push(ev::Sdp{"offer", "v=0 renegotiation"});
  {
    // The test plays the transport here: it puts its answer into the shared list, under the mutex
    // that guards it. The one tick that follows both hands the server's offer on and picks this
    // answer up.
    std::lock_guard lk(r.m->rtc->answers->mu);
    r.m->rtc->answers->answers.push_back("v=0 our answer");
  }
  r.tick();
  cmd = r.rtc_commands.try_recv();
  ASSERT_TRUE(cmd && std::holds_alternative<meetrtc::RtcCommand::Offer>(cmd->v));
  sent = r.sent();
  ASSERT_EQ(TickRig::kinds(sent), "answer");
  EXPECT_EQ(sent[0]["sdp"], "v=0 our answer");
}

TEST(TickEvents, LeavingParticipantEndsItsControlAndIsNamedAsLastSeen) {
  TickRig r;
  r.push(ev::Willkommen{1, "r", "t", 0, {ticktest::person(2, "Anna")}, "s"});
  r.tick();
  // Takes the messages of the first tick out, so that the check at the end sees only what the
  // departure caused.
  r.sent();
  auto& m = *r.m;
  m.controlling = ticktest::control_target("Anna", 2, r.clock->now());
  r.rt().control_target = 2;
  // Participant 3 stands beside 2 in each collection, to show that a departure removes only the
  // entries of the one who left.
  r.rt().control_requests = {{2, "Anna"}, {3, "Ben"}};
  m.rtc_requesters = {2, 3};
  m.viewer_offer = meetui::ViewerOffer{2, "555"};
  r.push(ev::Weg{2});
  // Nobody with this id was announced, so the notice falls back to the number, "#77". Anna's name
  // must be looked up before she is forgotten, as both of her notices carry it.
  r.push(ev::Weg{77});
  r.tick();
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Anna hat das Meeting verlassen", "Anna ist gegangen",
                                                   "#77 ist gegangen"}));
  EXPECT_FALSE(m.controlling);
  EXPECT_EQ(r.rt().control_target, 0u);
  EXPECT_EQ(r.rt().control_requests, (std::vector<std::pair<uint64_t, std::string>>{{3, "Ben"}}));
  EXPECT_EQ(m.rtc_requesters, (std::set<uint64_t>{3}));
  EXPECT_FALSE(m.viewer_offer);
  // Ended by the other side: nothing is sent to the participant that left.
  EXPECT_TRUE(r.ctl_to(r.sent(), 2).empty());
}

TEST(TickEvents, ChatEchoRemovesOnlyTheOldestPendingCopy) {
  TickRig r;
  const auto t0 = r.clock->now();
  // Two pending copies of the same text differ only in their time. The echo has to take the one
  // from t0, so the copy from t0 + 1s is the one left, and "andere" stays untouched.
  r.rt().chat_unconfirmed = {{"hallo", t0}, {"hallo", t0 + 1s}, {"andere", t0}};
  r.push(ev::Chat{2, "hallo", false});  // someone else's "hallo" confirms nothing
  r.push(ev::Chat{1, "hallo", true});
  r.tick();
  ASSERT_EQ(r.rt().chat_unconfirmed.size(), 2u);
  EXPECT_EQ(r.rt().chat_unconfirmed[0].first, "hallo");
  EXPECT_EQ(r.rt().chat_unconfirmed[0].second, t0 + 1s);
  // Both messages are shown in order of arrival, our own echo included; confirming a pending copy
  // does not swallow the message.
  EXPECT_EQ(r.rt().chat_in, (std::vector<std::pair<uint64_t, std::string>>{{2, "hallo"}, {1, "hallo"}}));
}

TEST(TickEvents, ForcedMuteTakesOnlyAudio) {
  TickRig r;
  r.push(ev::ForceMuted{"video"});
  r.tick();
  EXPECT_FALSE(r.rt().mic_muted);
  EXPECT_TRUE(r.notices().empty());
  r.push(ev::ForceMuted{"audio"});
  r.tick();
  // The mute has to reach three places together: the state the interface shows, the audio device
  // and the flag the transport reads.
  EXPECT_TRUE(r.rt().mic_muted);
  EXPECT_TRUE(r.audio->muted);
  EXPECT_TRUE(r.m->rtc->voice_muted->load());
}

TEST(TickEvents, EndKeepsItsTextWhenTheConnectionDropsAfterwards) {
  {
    TickRig r;
    r.m->controlling = ticktest::control_target("Anna", 2, r.clock->now());
    r.rt().control_target = 2;
    // Both events are handled in the same tick, in this order. Once the meeting is over, the later
    // loss of the connection must not replace the host's text. Ending the meeting also ends the
    // running control, which gives the notice.
    r.push(ev::Beendet{"Der Gastgeber hat das Meeting beendet"});
    r.push(ev::Getrennt{"eof"});
    r.tick();
    EXPECT_EQ(r.rt().status_text, "Der Gastgeber hat das Meeting beendet");
    EXPECT_TRUE(r.m->meeting_over);
    EXPECT_FALSE(r.m->controlling);
    EXPECT_EQ(r.notices(), (std::vector<std::string>{"Fernsteuerung von Anna beendet"}));
  }
  struct Case {
    std::string text, want;
  } cases[] = {{"eof", "Verbindung weg: eof"}, {"", "Verbindung beendet"}};
  for (const auto& c : cases) {
    TickRig r;
    r.push(ev::Getrennt{c.text});
    r.tick();
    EXPECT_EQ(r.rt().status_text, c.want);
  }
}

TEST(TickEvents, RoomFactsPointersRegionsTracksAndErrors) {
  TickRig r;
  auto& m = *r.m;
  // Typing is a set of ids: 3 starts and stops within the tick, so only 2 remains. The two pointer
  // events of 2 likewise leave just the later position.
  r.push(ev::Tippt{2, true});
  r.push(ev::Tippt{3, true});
  r.push(ev::Tippt{3, false});
  r.push(ev::Sprecher{2});
  r.push(ev::Zeiger{2, 0.25f, 0.75f});
  r.push(ev::Zeiger{2, 0.5f, 0.5f});
  r.push(ev::Bereichswunsch{3, 0.1f, 0.2f, 0.3f, 0.4f});
  r.push(ev::Bereich{2, 0.f, 0.f, 0.5f, 0.5f});
  r.push(ev::Spur{"7", 2, "video", true});
  r.push(ev::Fernsteuerung{2, "987654321"});
  // Of the three remote control events only Anna's gives a notice: our own id and an empty number
  // are passed over.
  r.push(ev::Fernsteuerung{1, "111"});  // our own
  r.push(ev::Fernsteuerung{3, ""});
  r.push(ev::FriendError{"nicht-steuerbar", "geht nicht"});
  r.rt().rtc_request_pending = true;
  r.tick();
  EXPECT_EQ(m.typing, (std::set<uint64_t>{2}));
  EXPECT_EQ(m.speaker, std::optional<uint64_t>(2));
  EXPECT_EQ(m.pointers.at(2), (std::pair<float, float>{0.5f, 0.5f}));
  ASSERT_TRUE(m.region_wishes.count(3));
  // A wish is stamped with the tick's clock on arrival, since wishes expire by age.
  EXPECT_EQ(m.region_wishes.at(3).arrived_at, r.clock->now());
  EXPECT_EQ(m.region_wishes.at(3).w, 0.3f);
  EXPECT_EQ(m.regions.at(2).w, 0.5f);
  EXPECT_EQ(m.region_senders, (std::set<uint64_t>{2}));
  const auto owner = meetrtc::track_owner(*m.rtc->tracks, "7");
  EXPECT_EQ(owner.peer, 2u);
  EXPECT_TRUE(owner.screen);
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Anna erlaubt Fernsteuerung (987654321)"}));
  EXPECT_FALSE(r.rt().rtc_request_pending);
  EXPECT_EQ(r.rt().status_text, "nicht-steuerbar: geht nicht");

  // The end of a screen share drops the region and pointer of that participant, but not the memory
  // that it has sent regions.
  r.push(ev::SchirmAus{2});
  r.tick();
  EXPECT_FALSE(m.regions.count(2));
  EXPECT_FALSE(m.pointers.count(2));
  EXPECT_TRUE(m.region_senders.count(2));  // it did announce a region once

  // A request of whoever shares that the server could give to nobody is over.
  meetui::request_control_sharer(m);
  ASSERT_TRUE(r.rt().request_pending);
  r.push(ev::FriendError{"kein-teilender", "Niemand teilt"});
  r.tick();
  EXPECT_FALSE(r.rt().request_pending);

  m.controlling = ticktest::control_target("Anna", 2, r.clock->now());
  r.rt().control_target = 2;
  r.push(ev::FriendError{"keine-steuerung", "kein Paar"});
  r.tick();
  EXPECT_FALSE(m.controlling);
  EXPECT_EQ(r.logs.count("the server reports no control pair (anymore) - control ends"), 1);
  EXPECT_EQ(r.rt().notices.back().second, "Keine Steuerungsfreigabe (mehr)");
}

TEST(TickMedia, TransportEventsLevelsAndKeyframeRequestsAtMostEveryFourTenths) {
  TickRig r;
  auto& m = *r.m;
  auto pipe = std::make_shared<campipe::PipeState>();
  r.rt().campipe = pipe;
  // Counts the keyframe commands queued for the camera pipeline. No pipeline runs here to take
  // them out, so the count adds up over the whole test.
  auto keyframes = [&] {
    std::lock_guard lk(pipe->commands_mu);
    return std::count_if(pipe->commands.begin(), pipe->commands.end(),
                         [](const auto& c) { return std::holds_alternative<campipe::Keyframe>(c); });
  };
  using E = meetrtc::RtcEvent;
  r.media.send(E{E::Connected{}});
  // Samples of 16384 are half of full scale, a level of 0.5. The same tick then applies its decay,
  // which gives 0.45.
  r.media.send(E{E::Voice{std::vector<int16_t>(960, 16384), 2}});
  r.media.send(E{E::Level{3, 0.2f}});
  // A lower level does not pull the stored one down within the tick, and NaN is ignored, so
  // participant 3 keeps 0.2 before the decay.
  r.media.send(E{E::Level{3, 0.1f}});
  r.media.send(E{E::Level{3, std::nanf("")}});
  r.media.send(E{E::Video{base::Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}, "H264", 2, false, true}});  // not decodable
  r.media.send(E{E::KeyframeRequest{false}});
  r.media.send(E{E::KeyframeRequest{false}});
  r.tick();
  EXPECT_EQ(r.rt().status_text, "Ton verbunden");
  EXPECT_FLOAT_EQ(m.levels.at(2), 0.5f * 0.9f);
  EXPECT_FLOAT_EQ(m.levels.at(3), 0.2f * 0.9f);
  EXPECT_EQ(keyframes(), 1);
  // At 399 ms the request is refused, and the refusal does not restart the wait: 1 ms later, 400
  // ms after the granted one, the next passes.
  r.advance(399ms);
  r.media.send(E{E::KeyframeRequest{false}});
  r.tick();
  EXPECT_EQ(keyframes(), 1);
  r.advance(1ms);
  r.media.send(E{E::KeyframeRequest{false}});
  r.media.send(E{E::KeyframeRequest{true}});  // the screen has its own allowance
  r.media.send(E{E::Notice{"Medien: weg"}});
  // An end without a text leaves the status alone, so the notice before it stays visible.
  r.media.send(E{E::Ended{""}});
  r.tick();
  EXPECT_EQ(keyframes(), 2);
  EXPECT_EQ(r.rt().share_last_keyframe, r.clock->now());
  EXPECT_EQ(r.rt().status_text, "Medien: weg");
  r.media.send(E{E::Ended{"ICE weg"}});
  r.tick();
  EXPECT_EQ(r.rt().status_text, "ICE weg");
  // Levels decay by 0.9 a tick.
  EXPECT_NEAR(m.levels.at(3), 0.2f * 0.9f * 0.9f * 0.9f * 0.9f, 1e-6);
}

TEST(TickMedia, MicrophoneLevelAndFramesGoOutAndSoundsPlayIntoTheMeeting) {
  TickRig r;
  r.audio->level = 5000;
  std::vector<int16_t> loud(960, 0);
  // The most negative sample has no positive counterpart in 16 bits, yet it must count as a peak
  // of 1.0.
  loud[10] = -32768;
  r.audio->frames = {loud, std::vector<int16_t>(960, 0)};
  r.tick();
  // 0.3 x 0.5 for the level, then 0.7 x that + 0.3 x 1.0, then 0.7 x that + 0.
  EXPECT_NEAR(r.m->own_level, ((0.15f * 0.7f) + 0.3f) * 0.7f, 1e-6);
  // Both frames are passed on, the silent one too.
  ASSERT_TRUE(r.voice.try_recv());
  ASSERT_TRUE(r.voice.try_recv());
  EXPECT_FALSE(r.voice.try_recv());
  EXPECT_EQ(meetrtc::current_playout(*r.m->rtc->playout), r.audio->play);

  // The camera pipeline's pictures leave on the camera track.
  r.rt().camera_packets.send(h264::H264Packet{{1, 2, 3}, true});
  r.tick();
  auto out = r.camera.try_recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (base::Bytes{1, 2, 3}));
}

}  // namespace
