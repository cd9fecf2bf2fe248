// In-meeting remote control from the tick: the controlled PC's checks and control
// inbox, the controller's answers, control events and picture watchdog, the grant
// review against a temporary meet_tickets.json, and ending everything on leaving.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "meet/control/grants.hpp"
#include "meet/control/ticket_seal.hpp"
#include "meettick_rig.hpp"
#include "security/meet_ticket.hpp"

namespace {

using namespace std::chrono_literals;
using ticktest::json;
using ticktest::TickRig;
namespace ev = meetsig::ev;
namespace ntc = meetsteuer::notice;

// Reads the whole file in one go; a file that cannot be opened comes back as an empty string
// instead of failing the test.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This PC granted participant 2 control inside the meeting (test picture: no share needed).
struct Controlled : TickRig {
  // The object the control thread shares with the tick: tests put notices into its slot and read
  // back whom it allows and which picture area it holds. Holding the pointer here keeps it
  // readable after the control has ended.
  std::shared_ptr<meetsteuer::ControlShared> shared;
  Controlled() {
    // Must be set before the grant: nothing is shared in this rig, and without a test picture or a
    // share the control ends at the next tick with "kein-bildschirm".
    setenv("VN_RTC_TEST_SCREEN", "1", 1);
    meetui::grant_control(rt(), 2, true);
    EXPECT_TRUE(rt().inmeeting_control);
    shared = control_threads.at(0);
    // sent() empties the list it returns, so this throws away the messages of the grant itself and
    // the tests see only what their own steps cause.
    sent();
  }
  // Stands in for the control thread: the notice only waits in the slot, and nothing is answered
  // until the next tick takes it out.
  void from(uint64_t who, meetsteuer::ControlNotice n) { shared->slot.push({who, std::move(n)}); }
  std::vector<meetticket::MeetTicket> tickets() { return meetticket::load_tickets(*clock); }
  // Returns a copy made under the lock, so the checks can index into it after the mutex is
  // released.
  std::vector<meetcontrol::Grant> grants() {
    std::lock_guard lk(rt().grants->mu);
    return rt().grants->list;
  }
};

TEST(ControlledSide, InboxAnswersOnlyTheControllerAndHandsOutOneCodeAtATime) {
  Controlled r;
  // Participant 3 speaks first but was not granted control, so its hello gets no answer and does
  // not hold up the one from participant 2, which is handled in the same tick.
  r.from(3, ntc::Hello{});
  r.from(2, ntc::Hello{});
  r.tick();
  auto sent = r.sent();
  EXPECT_TRUE(r.ctl_to(sent, 3).empty());
  ASSERT_EQ(r.ctl_to(sent, 2), (std::vector<json>{json{{"t", "ready"}, {"w", 0}, {"h", 0}, {"src", ""}}}));

  r.from(2, ntc::Fallback{"kein-bild"});
  r.tick();
  auto evs = r.ctl_to(r.sent(), 2);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["t"], "ticket");
  EXPECT_EQ(evs[0]["vnid"], "123456789");
  // No meeting key is set here, so the field carries the code itself and can be compared directly
  // with the stored one.
  const std::string first = evs[0]["ticket"];
  auto stored = r.tickets();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].t, first);
  ASSERT_EQ(r.grants().size(), 1u);
  // The grant list holds only the digest of the code. That digest is the link by which a grant and
  // its stored code are matched, so replacing a code has to change both places.
  EXPECT_EQ(r.grants()[0].text, meetticket::ticket_digest(first));
  EXPECT_EQ(r.logs.count("meeting control: participant 2 falls back to the viewer (kein-bild)"), 1);

  // A second fallback replaces the first code, which leaves the store.
  r.from(2, ntc::Fallback{""});
  r.tick();
  evs = r.ctl_to(r.sent(), 2);
  ASSERT_EQ(evs.size(), 1u);
  const std::string second = evs[0]["ticket"];
  EXPECT_NE(second, first);
  stored = r.tickets();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].t, second);
  ASSERT_EQ(r.grants().size(), 1u);
  // An empty reason is logged as "no reason given"; the count matches on a part of the line, so
  // the participant prefix can be left out.
  EXPECT_EQ(r.logs.count("falls back to the viewer (no reason given)"), 1);
  // The codes are credentials: never in a log line.
  for (const auto& l : r.logs.lines()) {
    EXPECT_EQ(l.find(first), std::string::npos) << l;
    EXPECT_EQ(l.find(second), std::string::npos) << l;
  }
  EXPECT_EQ(read_text(r.dir.path / "capture.log").find(second), std::string::npos);

  r.from(2, ntc::Bye{});
  r.tick();
  // The list read below covers both ticks, so an "ende" sent one tick late would show up as well.
  r.tick();
  EXPECT_TRUE(r.ctl_to(r.sent(), 2).empty());  // the controller ended it: no "ende" back
  EXPECT_FALSE(r.rt().inmeeting_control);
  EXPECT_TRUE(r.grants().empty());
  EXPECT_EQ(r.logs.count("meeting control: ended by the controller"), 1);
  EXPECT_EQ(r.logs.count("meeting control: in-meeting control of participant 2 ended"), 1);
}

TEST(ControlledSide, FallbackWithoutAnOwnNumberEndsTheAttempt) {
  // Neither value contains a digit, so there is no number a viewer could be pointed at. The
  // controller is told "keine-nummer", the grant is revoked after that, and no code is left in the
  // store.
  for (const char* number : {"abc", ""}) {
    Controlled r;
    r.rt().own_number = number;
    r.from(2, ntc::Fallback{"kein-bild"});
    r.tick();
    const auto sent = r.sent();
    EXPECT_EQ(TickRig::kinds(sent), "ctl:ende control-revoke") << number;
    EXPECT_EQ(r.ctl_to(sent, 2)[0], (json{{"t", "ende"}, {"why", "keine-nummer"}}));
    EXPECT_EQ(sent[1]["peer"], 2);
    EXPECT_TRUE(r.tickets().empty());
  }
}

TEST(ControlledSide, WithAMeetingKeyTheCodeTravelsSealedToTheController) {
  Controlled r;
  meetcontrol::MeetingKey key{};
  // Gives the bytes 1, 8, 15 and so on, so the key is neither zero nor one repeated byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  r.rt().meeting_key = key;
  r.from(2, ntc::Fallback{"kein-bild"});
  r.tick();
  const auto evs = r.ctl_to(r.sent(), 2);
  ASSERT_EQ(evs.size(), 1u);
  const std::string field = evs[0]["ticket"];
  const auto stored = r.tickets();
  ASSERT_EQ(stored.size(), 1u);
  // The plain code must not appear anywhere in the message field, while the local store still
  // keeps it in plain form, because the viewer presents the opened code.
  EXPECT_EQ(field.find(stored[0].t), std::string::npos);
  // The two numbers are sender and receiver: this PC is participant 1 and the controller is 2.
  // Opening with receiver 3 fails although the key is right.
  EXPECT_EQ(meetcontrol::open_ticket(key, 1, 2, field), std::optional<std::string>(stored[0].t));
  EXPECT_EQ(meetcontrol::open_ticket(key, 1, 3, field), std::nullopt);  // bound to both participants
}

TEST(ControlledSide, HostBarEndGrantGoneOrShareStoppedEndControl) {
  {
    Controlled r;
    const uint64_t session = r.rt().inmeeting_control->hostbar_session;
    // Ending through the host bar is noticed at the next tick, not at once. The shared allowed
    // value then goes back to 0, so the control thread no longer has a permitted participant.
    hostbar::end_session(session);
    r.tick();
    EXPECT_FALSE(r.rt().inmeeting_control);
    EXPECT_EQ(r.shared->allowed.load(), 0u);
    EXPECT_EQ(r.logs.count("meeting control: ended by the person at this PC (host bar)"), 1);
    EXPECT_EQ(r.logs.count("in-meeting control of participant 2 ended"), 1);
    // The controller is told: it would otherwise go on sending input that is refused.
    EXPECT_EQ(r.ctl_to(r.sent(), 2), (std::vector<json>{{{"t", "ende"}, {"why", "beendet"}}}));
  }
  {
    Controlled r;
    // Here the session is merely reported as ended, without a request from the person at the PC.
    // The controller gets the same "beendet" as above.
    hostbar::session_ended(r.rt().inmeeting_control->hostbar_session);
    r.tick();
    EXPECT_FALSE(r.rt().inmeeting_control);
    EXPECT_EQ(r.logs.count("in-meeting control of participant 2 ended"), 1);
    EXPECT_EQ(r.ctl_to(r.sent(), 2), (std::vector<json>{{{"t", "ende"}, {"why", "beendet"}}}));
  }
  {
    Controlled r;
    unsetenv("VN_RTC_TEST_SCREEN");  // and nothing is shared
    r.tick();
    EXPECT_FALSE(r.rt().inmeeting_control);
    EXPECT_EQ(r.logs.count("meeting control: screen share stopped - control ends"), 1);
    EXPECT_EQ(r.ctl_to(r.sent(), 2), (std::vector<json>{{{"t", "ende"}, {"why", "kein-bildschirm"}}}));
  }
  {
    // The counterpart to the three endings: ten seconds without a message from the controller are
    // no reason to end the control.
    Controlled r;
    r.tick();
    r.advance(10s);
    r.tick();
    EXPECT_TRUE(r.rt().inmeeting_control);
  }
}

TEST(ControlledSide, PictureAreaFollowsTheSourceAtMostEveryHalfSecond) {
  Controlled r;
  r.rect = meetschirm::Rect{100, 50, 800, 600};
  // The area is looked at again 500 ms after the last time. At 499 ms the old full area of 1920 by
  // 1080 still stands, and one more millisecond lets the new rectangle through.
  r.advance(499ms);
  r.tick();
  EXPECT_EQ(r.shared->region(), (meetctl::Viewport{0, 0, 1920, 1080}));
  r.advance(1ms);
  r.tick();
  EXPECT_EQ(r.shared->region(), (meetctl::Viewport{100, 50, 800, 600}));
  // The same rectangle has to reach the host bar's capture region too, otherwise the picture taken
  // and the area that input is mapped to would differ.
  const auto region = hostbar::capture_region();
  ASSERT_TRUE(region);
  EXPECT_EQ(region->x, 100);
  EXPECT_EQ(region->w, 800);
  // An unusable rectangle leaves the area; the next good one is applied again.
  r.rect = meetschirm::Rect{0, 0, 1, 1};
  r.advance(500ms);
  r.tick();
  EXPECT_EQ(r.shared->region(), (meetctl::Viewport{100, 50, 800, 600}));
  // Clearing this flag is what makes the next usable rectangle count as new, even if it equals the
  // last one applied.
  EXPECT_FALSE(r.rt().inmeeting_control->region_valid);
  r.rect = meetschirm::Rect{100, 50, 800, 600};
  // Overwrites the host bar's region behind the tick's back. The source rectangle equals the area
  // already held, so a plain comparison would skip it; the width going from 5 back to 800 proves
  // that it was applied again.
  hostbar::set_capture_region(0, 0, 5, 5);
  r.advance(500ms);
  r.tick();
  EXPECT_EQ(hostbar::capture_region()->w, 800);
}

// ---- controller side ----

ev::ControlAnswered answer(uint64_t from, bool granted, bool rtc, std::string vnid = "", std::string ticket = "") {
  // The event takes the rtc flag last, while this helper takes it third, so that the viewer path's
  // number and code can be left out for an answer inside the meeting.
  return ev::ControlAnswered{from, granted, std::move(vnid), std::move(ticket), rtc};
}

TEST(ControllerSide, AnswersCountOnlyFromTheParticipantAskedWhileTheRequestIsOpen) {
  {
    TickRig r;  // nothing asked
    r.push(answer(2, true, false, "555666777", "ABCdef234"));
    r.tick();
    EXPECT_FALSE(r.m->viewer_request);
    EXPECT_EQ(r.logs.count("answer of participant 2 dropped (no request open)"), 1);
  }
  {
    TickRig r;
    // Only participant 3 is asked. Both kinds of answer from 2, inside the meeting and on the
    // viewer path, are dropped with a log line, and the request stays open for the real answer.
    meetui::request_control_of(*r.m, 3);
    r.push(answer(2, true, true));
    r.push(answer(2, true, false, "555666777", "ABCdef234"));
    r.tick();
    EXPECT_FALSE(r.m->controlling);
    EXPECT_FALSE(r.m->viewer_request);
    EXPECT_TRUE(r.rt().request_pending);
    EXPECT_EQ(r.logs.count("answer of participant 2 dropped (participant 3 was asked)"), 2);
    r.push(answer(3, true, true));
    r.push(answer(3, true, true));  // the request is answered: a repeat is dropped
    r.tick();
    ASSERT_TRUE(r.m->controlling);
    EXPECT_EQ(r.m->controlling->participant, 3u);
    EXPECT_FALSE(r.rt().request_pending);
    EXPECT_EQ(r.logs.count("answer of participant 3 dropped (no request open)"), 1);
  }
  {
    TickRig r;  // asking whoever shares, and the screen receiver knows the sharer
    // A picture held for participant 3 is how the sharer is known. The request is then tied to 3,
    // and an answer from 2 does not count. The buffer is 2 x 2 pixels of 4 bytes, so 16.
    r.m->screen_rx.pictures[3] = meetvideo::TrackPicture{2, 2, std::vector<uint8_t>(16, 0)};
    meetui::request_control_sharer(*r.m);
    EXPECT_EQ(TickRig::kinds(r.sent()), "control-request");
    EXPECT_TRUE(r.rt().rtc_request_pending);
    EXPECT_EQ(r.notices(), (std::vector<std::string>{"Du hast um die Steuerung gebeten"}));
    r.push(answer(2, true, true));
    r.tick();
    EXPECT_FALSE(r.m->controlling);
  }
  {
    TickRig r;  // nobody shares: the request names nobody, so any answer counts
    meetui::request_control_sharer(*r.m);
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The whole message is compared, so an added peer field would fail here.
    EXPECT_EQ(sent[0], (json{{"t", "control-request"}}));
    r.push(answer(2, true, true));
    r.tick();
    ASSERT_TRUE(r.m->controlling);
    EXPECT_EQ(r.m->controlling->participant, 2u);
  }
}

TEST(ControlRequests, ListedOnceAndTheInsideFlagLastsWhileTheRequestIsOpen) {
  TickRig r;
  r.push(ev::ControlRequested{2, "Anna", true});
  r.push(ev::ControlRequested{2, "Anna", true});
  r.push(ev::ControlRequested{3, "Ben", false});
  r.tick();
  // The repeated request adds no second entry, but it does raise a second notice, as the list
  // further down shows.
  EXPECT_EQ(r.rt().control_requests, (std::vector<std::pair<uint64_t, std::string>>{{2, "Anna"}, {3, "Ben"}}));
  EXPECT_EQ(r.m->rtc_requesters, (std::set<uint64_t>{2}));
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Anna bittet um die Steuerung", "Anna bittet um die Steuerung",
                                                   "Ben bittet um die Steuerung"}));
  // The newest request decides the path: participant 2 stays in the request list but loses the
  // inside flag.
  r.push(ev::ControlRequested{2, "Anna", false});  // asks again, now on the viewer path
  r.tick();
  EXPECT_TRUE(r.m->rtc_requesters.empty());
  r.push(ev::ControlRequested{3, "Ben", true});
  r.tick();
  meetui::grant_control(r.rt(), 3, false);  // answered: no longer an open request
  r.tick();
  EXPECT_TRUE(r.m->rtc_requesters.empty());
}

TEST(ControllerSide, GrantInsideTheMeetingEndsAnotherControlFirst) {
  TickRig r;
  // Sets up a running control of participant 3 by hand, in the meeting and in the runtime, before
  // 2 is asked.
  r.m->controlling = ticktest::control_target("Ben", 3, r.clock->now());
  r.rt().control_target = 3;
  meetui::request_control_of(*r.m, 2);
  r.sent();
  r.push(answer(2, true, true));
  r.tick();
  const auto sent = r.sent();
  // The old control is closed completely before the new one begins: the Special event and the bye
  // go to 3, then the revoke, and only then the hello to 2. Otherwise two PCs would count as
  // controlled for a moment.
  EXPECT_EQ(TickRig::kinds(sent), "ctl:Special ctl:bye control-revoke ctl:hello");
  EXPECT_EQ(sent[0]["to"], 3);
  EXPECT_EQ(sent[3]["to"], 2);
  ASSERT_TRUE(r.m->controlling);
  EXPECT_EQ(r.m->controlling->label, "Anna");
  EXPECT_EQ(r.m->controlling->started_at, r.clock->now());
  EXPECT_EQ(meetsig::snapshot_state(r.state).fern_ziel, 2u);
  EXPECT_EQ(r.notices().back(), "Du steuerst jetzt Anna über das Meeting");
  EXPECT_EQ(r.logs.count("in-meeting control of participant 3 ended (by us)"), 1);
}

TEST(ControllerSide, ViewerPathAnswers) {
  meetcontrol::MeetingKey key{};
  key.fill(9);
  // want_request means a viewer request with number and code; want_offer means a number arrived
  // without a usable code, so the user is offered the viewer instead. A plain code in a meeting
  // with a key counts as no code. An empty notice or status is not compared.
  struct Case {
    const char* name;
    bool keyed;
    bool granted;
    std::string vnid, ticket;
    bool want_request;
    std::string want_ticket;
    bool want_offer;
    std::string want_notice, want_status;
  } cases[] = {
      {"code", false, true, "555666777", "ABCdef234", true, "ABCdef234", false, "Anna erlaubt dir die Steuerung", ""},
      {"no code", false, true, "555666777", "", false, "", true, "Anna erlaubt dir die Steuerung", ""},
      {"no number", false, true, "abc", "ABC", false, "", false, "",
       "Anna hat zugesagt, hat aber keine Brenvik Remote-Nummer"},
      {"plain code in a sealed meeting", true, true, "555666777", "ABCdef234", false, "", true,
       "Anna erlaubt dir die Steuerung", ""},
      {"sealed code", true, true, "555666777", meetcontrol::seal_ticket(key, 2, 1, "XyZ987"), true, "XyZ987", false,
       "Anna erlaubt dir die Steuerung", ""},
      {"refused", false, false, "", "", false, "", false, "Anna hat die Steuerung abgelehnt", ""},
  };
  for (const auto& c : cases) {
    TickRig r;
    if (c.keyed) r.rt().meeting_key = key;
    // A leftover offer from participant 9 is in place beforehand, so the check below can tell a
    // newly made offer for 2 from one that was already there.
    r.m->viewer_offer = meetui::ViewerOffer{9, "1"};
    meetui::request_control_of(*r.m, 2);
    // Drops the notices raised by asking, so the comparison below covers the answer alone.
    r.rt().notices.clear();
    r.push(answer(2, c.granted, false, c.vnid, c.ticket));
    r.tick();
    ASSERT_EQ(r.m->viewer_request.has_value(), c.want_request) << c.name;
    if (c.want_request) {
      EXPECT_EQ(r.m->viewer_request->vnid, c.vnid);
      EXPECT_EQ(r.m->viewer_request->label, "Anna");
      EXPECT_EQ(r.m->viewer_request->ticket, c.want_ticket);
    }
    const bool offer_is_new = r.m->viewer_offer && r.m->viewer_offer->participant == 2;
    EXPECT_EQ(offer_is_new, c.want_offer) << c.name;
    if (!c.want_notice.empty()) {
      EXPECT_EQ(r.notices(), std::vector<std::string>{c.want_notice}) << c.name;
    }
    if (!c.want_status.empty()) {
      EXPECT_EQ(r.rt().status_text, c.want_status) << c.name;
    }
    EXPECT_FALSE(r.m->controlling);
  }
  // An inside request answered on the viewer path says so in the log.
  TickRig r;
  meetui::request_control_of(*r.m, 2);
  ASSERT_TRUE(r.rt().rtc_request_pending);
  r.push(answer(2, true, false, "555666777", "ABC"));
  r.tick();
  EXPECT_FALSE(r.rt().rtc_request_pending);
  EXPECT_EQ(r.logs.count("participant 2 answered on the viewer path"), 1);
}

struct Controlling : TickRig {
  // Puts the control of participant 2 into the three places that keep it: the meeting, the runtime
  // and the signalling state. Ending a control has to clear all three.
  Controlling() {
    m->controlling = ticktest::control_target("Anna", 2, clock->now());
    rt().control_target = 2;
    meetui::set_control_target(state, 2);
  }
  // Ticks after the push, so the effect of one event can be checked before the next arrives.
  void fern(uint64_t from, const std::string& ev) {
    push(ev::FernCtl{from, ev});
    tick();
  }
};

TEST(ControllerSide, ControlEventsAreCleanedCutAndActedOnOnlyFromTheControlledPc) {
  Controlling r;
  // Refers into the optional, so it is valid only until the "ticket" event below ends the control;
  // nothing uses it after that.
  auto& c = *r.m->controlling;
  // Six events that must change nothing: one from a participant who is not controlled, text that
  // is not JSON, an array, a type that is not a string, a type this side does not act on, and a
  // source that is not a string.
  r.fern(3, json{{"t", "status"}, {"msg", "fremd"}}.dump());
  r.fern(2, "kein json");
  r.fern(2, "[1,2]");
  r.fern(2, json{{"t", 5}}.dump());
  r.fern(2, json{{"t", "hello"}}.dump());
  r.fern(2, json{{"t", "ready"}, {"src", 12}}.dump());
  EXPECT_TRUE(c.last_status.empty());
  EXPECT_TRUE(c.ready_source.empty());
  EXPECT_TRUE(r.notices().empty());

  r.fern(2, json{{"t", "ready"}, {"w", 1920}, {"src", "Bild\x01schirm\n" + std::string(200, 'x')}}.dump());
  // The two control characters are removed first and the text is cut to 120 afterwards:
  // "Bildschirm" has 10 characters, which leaves 110 of the 200 x.
  EXPECT_EQ(c.ready_source, "Bildschirm" + std::string(110, 'x'));
  std::string long_status;
  for (int i = 0; i < 300; ++i) long_status += "\xC3\xA4";  // ä
  r.fern(2, json{{"t", "status"}, {"msg", long_status}}.dump());
  // 300 characters of two bytes make 600 bytes; 400 bytes are kept, which is 200 whole characters,
  // so the cut does not split one.
  EXPECT_EQ(c.last_status, long_status.substr(0, 400));
  EXPECT_EQ(r.notices().back(), "Anna: " + long_status.substr(0, 400));
  r.fern(2, json{{"t", "Clipboard"}, {"text", std::string(1'000'000, 'k')}}.dump());
  ASSERT_TRUE(c.clipboard);
  EXPECT_EQ(c.clipboard->size(), 32'000u);

  // The number keeps only its digits, "12 34-56" becoming "123456", and the code only its letters
  // and digits, "Ab-c_1!" becoming "Abc1". Control inside the meeting ends in the same step, since
  // the viewer takes over.
  r.fern(2, json{{"t", "ticket"}, {"vnid", "12 34-56"}, {"ticket", "Ab-c_1!"}}.dump());
  EXPECT_FALSE(r.m->controlling);
  EXPECT_EQ(r.rt().control_target, 0u);
  EXPECT_EQ(meetsig::snapshot_state(r.state).fern_ziel, 0u);
  ASSERT_TRUE(r.m->viewer_request);
  EXPECT_EQ(r.m->viewer_request->vnid, "123456");
  EXPECT_EQ(r.m->viewer_request->label, "Anna");
  EXPECT_EQ(r.m->viewer_request->ticket, "Abc1");
  EXPECT_TRUE(r.sent().empty());  // no further messages
  EXPECT_EQ(r.logs.count("participant 2 sent a one-time code - switching to the viewer"), 1);
}

TEST(ControllerSide, TicketAndEndeEndTheControlInsideTheMeeting) {
  {
    Controlling r;
    // Nothing is left of this code after cleaning. The control still ends, but no viewer is
    // requested with an empty code.
    r.fern(2, json{{"t", "ticket"}, {"vnid", "123"}, {"ticket", "-_!"}}.dump());
    EXPECT_FALSE(r.m->controlling);
    EXPECT_FALSE(r.m->viewer_request);
  }
  {
    meetcontrol::MeetingKey key{};
    key.fill(3);
    Controlling r;
    r.rt().meeting_key = key;
    r.fern(2, json{{"t", "ticket"}, {"vnid", "123"}, {"ticket", "PlainCode"}}.dump());
    EXPECT_FALSE(r.m->viewer_request);  // a plain code in a sealed meeting was put in on the way
    // A second rig, because the ticket event has already used up the control of the first.
    Controlling s;
    s.rt().meeting_key = key;
    s.fern(2, json{{"t", "ticket"}, {"vnid", "123"}, {"ticket", meetcontrol::seal_ticket(key, 2, 1, "Sealed42")}}.dump());
    ASSERT_TRUE(s.m->viewer_request);
    EXPECT_EQ(s.m->viewer_request->ticket, "Sealed42");
  }
  {
    Controlling r;
    r.fern(2, json{{"t", "ende"}, {"why", "keine-nummer\x07" + std::string(100, 'z')}}.dump());
    EXPECT_FALSE(r.m->controlling);
    EXPECT_EQ(r.notices().back(), "Anna kann gerade nicht ferngesteuert werden");
    // The bell character is removed and the reason cut to 80: "keine-nummer" has 12 characters, so
    // 68 of the 100 z remain. The user's notice does not show the reason.
    EXPECT_EQ(r.logs.count("the controlled PC ended it (keine-nummer" + std::string(68, 'z') + ")"), 1);
    EXPECT_TRUE(r.ctl_to(r.sent(), 2).empty());  // by the other side
  }
}

TEST(ControllerSide, PictureWatchdogAsksForTheViewerPathOnceAndStillLogsALatePicture) {
  Controlling r;
  // Shortens the wait for the first picture to 2 s; the rig's clock then moves to 1999 ms, where
  // nothing happens, and to exactly 2000 ms, where the request goes out.
  setenv("VN_RTC_PICTURE_MS", "2000", 1);
  r.advance(1999ms);
  r.tick();
  EXPECT_TRUE(r.sent().empty());
  r.advance(1ms);
  r.tick();
  EXPECT_EQ(r.ctl_to(r.sent(), 2), (std::vector<json>{json{{"t", "fallback"}, {"why", "kein-bild"}}}));
  EXPECT_EQ(r.notices(),
            (std::vector<std::string>{"Das Bild von Anna kommt nicht an - wechsle zur Fernsteuerung im eigenen Fenster"}));
  EXPECT_EQ(r.logs.count("no picture of participant 2 within 2.0 s - asking for the viewer path (one-time code)"), 1);
  r.advance(5s);
  r.tick();
  EXPECT_TRUE(r.sent().empty());
  r.m->screen_rx.pictures[2] = meetvideo::TrackPicture{2, 2, std::vector<uint8_t>(16, 0)};
  r.advance(500ms);
  r.tick();
  // Measured from the start of the control: 1999 + 1 + 5000 + 500 ms. Asking for the viewer path
  // does not end the control; only an answer from the other PC does, so the late picture is still
  // noted.
  EXPECT_EQ(r.logs.count("picture of participant 2 arrived after 7500 ms"), 1);
  EXPECT_TRUE(r.m->controlling);
}

TEST(ControllerSide, GiveBackSaysHelloAgainAndWithdrawsAnOffer) {
  Controlling r;
  r.m->viewer_offer = meetui::ViewerOffer{3, "777"};
  r.push(ev::ControlGiveBack{2});
  r.tick();
  EXPECT_EQ(r.ctl_to(r.sent(), 2), (std::vector<json>{json{{"t", "hello"}}}));
  EXPECT_FALSE(r.m->viewer_offer);
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Die Steuerungsfreigabe wurde zurückgenommen"}));
  r.push(ev::ControlGiveBack{2});
  r.tick();
  // With no offer left to withdraw, the repeat raises no notice, and the log holds a single entry
  // after both events.
  EXPECT_TRUE(r.notices().empty());
  EXPECT_EQ(r.rt().log.size(), 1u);
}

TEST(ControllerSide, InputGoesOnlyWhileControllingInListOrder) {
  TickRig r;
  meetui::send_control_event(*r.m, {json{{"t", "Key"}}.dump()});
  EXPECT_TRUE(r.sent().empty());
  Controlling c;
  // The second entry is not JSON and the third is not an object. Both are skipped without stopping
  // the list, so the last entry still goes out after the first.
  meetui::send_control_event(*c.m, {json{{"t", "MouseMove"}, {"x", 0.5}}.dump(), "kaputt", "[1]",
                                    json{{"t", "Special"}, {"code", 6}}.dump()});
  const auto evs = c.ctl_to(c.sent(), 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["t"], "MouseMove");
  EXPECT_EQ(evs[1]["code"], 6);
}

TEST(Leaving, StopAllControlEndsGrantsControlShareSignallingAndTransportInOrder) {
  Controlling r;
  // Both directions are open at once: participant 3 holds a grant on this PC with a stored code,
  // while this PC controls participant 2.
  const std::string code = meetticket::create_ticket("Ben", *r.clock);
  {
    std::lock_guard lk(r.rt().grants->mu);
    meetcontrol::set_grant(r.rt().grants->list, 3, meetticket::ticket_digest(code), r.clock->now());
  }
  // The test keeps its own reference, so the stop flag can still be read after the share has been
  // taken down.
  auto shared = std::make_shared<meetschirm::ShareShared>();
  r.rt().share.emplace(meetschirm::SourceKind::Monitor, 0, "Bildschirm 1", shared, 64, 32);
  r.rt().sharing = true;
  meetui::stop_all_control(*r.m);
  const auto sent = r.sent();
  // Leave has to come last, because the messages before it still need the meeting's signalling.
  // The first revoke is for the grant to 3, the second for the control of 2.
  EXPECT_EQ(TickRig::kinds(sent), "control-revoke ctl:Special ctl:bye control-revoke screen Leave");
  EXPECT_EQ(sent[0]["peer"], 3);
  EXPECT_EQ(sent[1]["ev"], (json{{"t", "Special"}, {"code", 6}}));
  EXPECT_EQ(sent[3]["peer"], 2);
  EXPECT_EQ(sent[4], (json{{"t", "screen"}, {"on", false}}));
  EXPECT_FALSE(r.m->controlling);
  EXPECT_EQ(meetsig::snapshot_state(r.state).fern_ziel, 0u);
  EXPECT_TRUE(shared->stop.load());
  EXPECT_TRUE(r.m->rtc->stop->load());
  EXPECT_TRUE(meetticket::load_tickets(*r.clock).empty());
}

// ---- grant review ----

struct Granted : TickRig {
  std::string code, digest;
  // Stores a code and enters its digest as the grant of participant 2, both at the same clock
  // time, so the review finds the two matching at first.
  Granted() {
    code = meetticket::create_ticket("Anna", *clock);
    digest = meetticket::ticket_digest(code);
    std::lock_guard lk(rt().grants->mu);
    meetcontrol::set_grant(rt().grants->list, 2, digest, clock->now());
  }
  size_t grants() {
    std::lock_guard lk(rt().grants->mu);
    return rt().grants->list.size();
  }
  // Empties the list of sent messages, so a second call reports only revokes sent since the first.
  std::vector<json> revokes() {
    std::vector<json> out;
    for (auto& j : sent())
      if (j.value("t", "") == "control-revoke") out.push_back(j);
    return out;
  }
};

TEST(GrantReview, UnusedCodeEndsThreeSecondsAfterItLeftTheStore) {
  Granted r;
  r.tick();
  r.advance(180s);  // the code's own expiry; this review finds it gone
  r.tick();
  // Eleven reviews reach 2750 ms after the code was missed, and the grant must outlast them all;
  // the twelfth, at 3000 ms, ends it.
  for (int k = 1; k < 12; ++k) {  // reviews every 250 ms
    r.advance(250ms);
    r.tick();
    ASSERT_EQ(r.grants(), 1u) << k;
  }
  r.advance(250ms);  // 3 s after the review that missed the code
  r.tick();
  EXPECT_EQ(r.grants(), 0u);
  EXPECT_EQ(r.revokes(), (std::vector<json>{json{{"t", "control-revoke"}, {"peer", 2}}}));
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Fernsteuerung durch Anna beendet"}));
}

TEST(GrantReview, NoReviewUntilAfterTheGrantsLifeMeansExpired) {
  Granted r;
  // One jump past the grant's life with no tick before it. The first review finds it already over
  // and ends it at once, without the three seconds of grace and with the "abgelaufen" notice
  // instead of "beendet".
  r.advance(190s);
  r.tick();
  EXPECT_EQ(r.grants(), 0u);
  EXPECT_EQ(r.revokes().size(), 1u);
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Die Freigabe für Anna ist abgelaufen"}));
}

TEST(GrantReview, ACodeRemovedWithoutASessionEndsAfterTheGraceAndAStoredCodeClearsIt) {
  Granted r;
  r.tick();
  meetticket::remove(r.digest, *r.clock);
  r.advance(250ms);
  r.tick();  // missed here
  // Three seconds after the removal but only 2750 ms after the review that missed the code. The
  // grace counts from that review, so the grant stays.
  r.advance(2750ms);
  r.tick();
  EXPECT_EQ(r.grants(), 1u);
  // Back in the store (a code file written again): the grace starts over.
  auto tickets = meetticket::load_tickets(*r.clock);
  EXPECT_TRUE(tickets.empty());
  tickets.push_back({r.code, "Anna", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         r.clock->wall_now().time_since_epoch()).count()) + 60});
  meetticket::save_tickets(tickets);
  // This review falls exactly 3 s after the first miss and would end the grant, had the code not
  // been written back. Finding it clears the old miss, and the next one starts a full new grace.
  r.advance(250ms);
  r.tick();
  meetticket::remove(r.digest, *r.clock);
  r.advance(250ms);
  r.tick();
  r.advance(2750ms);
  r.tick();
  EXPECT_EQ(r.grants(), 1u);
  r.advance(250ms);
  r.tick();
  EXPECT_EQ(r.grants(), 0u);
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Fernsteuerung durch Anna beendet"}));
}

TEST(GrantReview, ALiveSessionKeepsTheGrantAndItsEndIsSeenAtTheNextReview) {
  Granted r;
  // The session carries the grant's digest, which is how the review recognises it as the use of
  // this code and marks the grant live.
  const uint64_t session = hostbar::session_live("Anna", r.digest);
  r.tick();
  meetticket::remove(r.digest, *r.clock);  // used: a live grant needs no stored code
  r.advance(250ms);
  r.tick();
  // Longer than the 180 s of a code and the 190 s after which an unused grant has expired, so only
  // the live session can be keeping it.
  r.advance(200s);
  r.tick();
  EXPECT_EQ(r.grants(), 1u);
  EXPECT_TRUE(r.rt().grants->list[0].live);
  hostbar::session_ended(session);
  r.advance(100ms);
  r.tick();
  EXPECT_EQ(r.grants(), 1u);  // at most one review per 250 ms
  // Completes 250 ms since the last review. The end of a live session needs no grace, so this
  // review revokes the grant straight away.
  r.advance(150ms);
  r.tick();
  EXPECT_EQ(r.grants(), 0u);
  EXPECT_EQ(r.notices(), (std::vector<std::string>{"Fernsteuerung durch Anna beendet"}));
  EXPECT_EQ(r.revokes().size(), 1u);
}

}  // namespace
