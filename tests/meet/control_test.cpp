// Grants and requests on both sides, with recording stand-ins for the PC.
#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "meet/control/control.hpp"
#include "meet/media/share.hpp"
#include "meet_rig.hpp"
#include "security/meet_ticket.hpp"

namespace {

using meetrig::json;
using meetrig::Rig;
using namespace meetui;

// A refusal uses up the request: participant 2 leaves both the named list and the id set, while
// participant 3 stays in both. The answer still carries "vnid" and "ticket", but empty.
TEST(Grant, RefusalSendsOneAnswerAndStartsNothing) {
  Rig r;
  r.rt.control_requests = {{2, "Anna"}, {3, "Ben"}};
  r.rt.control_request_ids = {2, 3};
  EXPECT_FALSE(grant_control(r.rt, 2, false).granted);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{
                          {"t", "control-answer"}, {"peer", 2}, {"grant", false}, {"vnid", ""}, {"ticket", ""}}}));
  EXPECT_EQ(r.rt.control_requests, (std::vector<std::pair<uint64_t, std::string>>{{3, "Ben"}}));
  EXPECT_EQ(r.rt.control_request_ids, std::set<uint64_t>{3});
  EXPECT_FALSE(r.rt.sharing);
  EXPECT_TRUE(r.rt.grants->list.empty());
}

// The in-meeting path: the grant starts a screen share, a control thread and a session entry, and
// only then answers. The checks follow one screen rectangle and one grant id through the parts
// that must agree on them.
TEST(Grant, InMeetingStartsTheShareAndTheControlInput) {
  Rig r;
  // An origin other than 0,0 shows that the position is passed on as well as the size; the same
  // four numbers must reach the control thread and the capture region.
  r.rect = meetschirm::Rect{10, 20, 1280, 720};
  const GrantOutcome out = grant_control(r.rt, 2, true);
  EXPECT_TRUE(out.granted);
  EXPECT_EQ(out.path, "rtc");
  ASSERT_TRUE(r.rt.sharing) << r.rt.share_status;
  const auto msgs = r.sent();
  // The answer comes last, so the share is already announced when the other side learns that it
  // may control.
  EXPECT_EQ(Rig::kinds(msgs), "publish screen region-on control-answer");
  EXPECT_EQ(msgs[0], (json{{"t", "publish"}, {"mid", "2"}, {"screen", true}}));
  EXPECT_EQ(msgs[3], (json{{"t", "control-answer"}, {"peer", 2}, {"grant", true}, {"vnid", "123456789"},
                           {"ticket", ""}, {"rtc", true}}));
  ASSERT_EQ(r.rt.grants->list.size(), 1u);
  // An in-meeting grant has no ticket, so its text is a made-up id beginning with "rtc-". The
  // control record and the session entry carry the same id, which ties the three together.
  const std::string id = r.rt.grants->list[0].text;
  EXPECT_TRUE(id.starts_with("rtc-"));
  ASSERT_TRUE(r.rt.inmeeting_control);
  EXPECT_EQ(r.rt.inmeeting_control->id, id);
  // Remembers that the grant itself began the share, so that ending the control can end the share
  // too.
  EXPECT_TRUE(r.rt.inmeeting_control->share_started);
  EXPECT_TRUE(r.rt.inmeeting_control->region_valid);
  ASSERT_EQ(r.control_threads.size(), 1u);
  // Holds the number of the participant whose input is accepted; 0 means nobody, as the tests that
  // end a control show.
  EXPECT_EQ(r.control_threads[0]->allowed.load(), 2u);
  EXPECT_EQ(r.control_threads[0]->region(), (meetctl::Viewport{10, 20, 1280, 720}));
  EXPECT_EQ(hostbar::capture_region(), (hostbar::Rect{10, 20, 1280, 720}));
  ASSERT_EQ(hostbar::sessions().size(), 1u);
  EXPECT_EQ(hostbar::sessions()[0].fp, id);
  EXPECT_EQ(hostbar::sessions()[0].name, "Anna");
  EXPECT_TRUE(r.state->state.ctl_sink.has_value());
  EXPECT_EQ(r.logs.count("meeting control: participant 2 controls this PC inside the meeting (screen share started "
                         "for it, input over the meeting server, no Vantora stream)"),
            1);
  ASSERT_EQ(r.rt.notices.size(), 1u);
  EXPECT_EQ(r.rt.notices[0].second, "Anna steuert jetzt diesen PC über das Meeting");
}

// There is one in-meeting control at a time. Granting participant 3 first takes the control from
// 2, with its own revoke message, and only then sets up the new one.
TEST(Grant, NewInMeetingGrantEndsTheRunningOneFirst) {
  Rig r;
  grant_control(r.rt, 2, true);
  // Drops the messages of the first grant, so the list below begins with the revoke.
  r.sent();
  grant_control(r.rt, 3, true);
  const auto msgs = r.sent();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], (json{{"t", "control-revoke"}, {"peer", 2}}));
  // The share the first grant started is stopped with it, then started again for the second.
  EXPECT_EQ(Rig::kinds(msgs), "control-revoke screen publish screen region-on control-answer");
  ASSERT_EQ(r.control_threads.size(), 2u);
  EXPECT_TRUE(r.control_threads[0]->stop.load()) << "the former control thread ends";
  // Besides being told to stop, the old thread has its permitted participant set to 0, so it names
  // nobody even before it has ended.
  EXPECT_EQ(r.control_threads[0]->allowed.load(), 0u);
  EXPECT_EQ(r.control_threads[1]->allowed.load(), 3u);
  ASSERT_EQ(r.rt.grants->list.size(), 1u);
  EXPECT_EQ(r.rt.grants->list[0].participant, 3u);
  ASSERT_EQ(hostbar::sessions().size(), 1u);
  EXPECT_EQ(hostbar::sessions()[0].name, "Ben");
}

// With the test screen the control works without a share, so there is no share to take the region
// from. The first two rectangles, one a single pixel wide and one starting at -30000, are rejected
// and the region stays at 0,0 with 1920 x 1080; 800 x 600 is taken over.
TEST(Grant, TestScreenUsesMonitorZeroAndUnusableRegionsAreIgnored) {
  Rig r;
  setenv("VN_RTC_TEST_SCREEN", "1", 1);
  for (auto bad : {meetschirm::Rect{0, 0, 1, 1080}, meetschirm::Rect{-30000, 0, 1920, 1080}}) {
    r.rect = bad;
    grant_control(r.rt, 2, true);
    EXPECT_FALSE(r.rt.sharing) << "no share with the test screen";
    EXPECT_FALSE(r.rt.inmeeting_control->region_valid);
    // Each grant adds a control thread, so back() is the one belonging to the latest grant.
    EXPECT_EQ(r.control_threads.back()->region(), (meetctl::Viewport{0, 0, 1920, 1080}));
  }
  r.rect = meetschirm::Rect{0, 0, 800, 600};
  grant_control(r.rt, 2, true);
  EXPECT_EQ(r.control_threads.back()->region(), (meetctl::Viewport{0, 0, 800, 600}));
  EXPECT_FALSE(r.rt.inmeeting_control->share_started);
  // Three grants to the same participant: the first sends just an answer, the next two each revoke
  // the one before and then answer, 1 + 2 + 2 = 5 messages. No "publish" or "screen" appears
  // because no share was started.
  EXPECT_EQ(Rig::kinds(r.sent()), "control-answer control-revoke control-answer control-revoke control-answer");
}

// When control inside the meeting is impossible, the grant still succeeds, but with a ticket for a
// separate connection. The outcome and the log name the reason; for a failed share that is the
// share's own status text. Each case has its own rig and expects exactly one stored ticket.
TEST(Grant, ViewerPathWhenTheServerCannotForwardOrTheShareFails) {
  struct Case {
    const char* what;
    bool server_rtc, capture_opens;
    const char* reason;
  };
  const Case cases[] = {
      {"older server", false, true, "meeting server without ctl forwarding"},
      {"share fails", true, false, "Kein Bildschirm: kein Bildschirm aufnehmbar"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.state->state.server_rtc = c.server_rtc;
    r.capture_opens = c.capture_opens;
    const GrantOutcome out = grant_control(r.rt, 2, true);
    EXPECT_TRUE(out.granted) << c.what;
    EXPECT_EQ(out.path, "viewer") << c.what;
    EXPECT_EQ(out.reason, c.reason) << c.what;
    const auto msgs = r.sent();
    ASSERT_FALSE(msgs.empty()) << c.what;
    // Only the last message is looked at, so the check does not depend on what the attempted share
    // sent before it.
    const json& answer = msgs.back();
    EXPECT_EQ(answer["t"], "control-answer") << c.what;
    EXPECT_EQ(answer["grant"], true);
    EXPECT_EQ(answer["vnid"], "123456789");
    EXPECT_FALSE(answer.contains("rtc"));
    const std::string token = answer["ticket"];
    auto stored = meetticket::load_tickets();
    ASSERT_EQ(stored.size(), 1u) << c.what;
    EXPECT_EQ(stored[0].t, token) << "without a meeting key the ticket goes in clear";
    EXPECT_EQ(stored[0].w, "Anna");
    ASSERT_EQ(r.rt.grants->list.size(), 1u);
    // The grant list keeps the digest of the ticket, not the ticket, so finding a grant by its
    // ticket means computing the digest first.
    EXPECT_EQ(r.rt.grants->list[0].text, meetticket::ticket_digest(token));
    EXPECT_FALSE(r.rt.inmeeting_control);
    EXPECT_EQ(r.logs.count(std::string("meeting control: in-meeting control for participant 2 not possible (") +
                           c.reason + ") - viewer path"),
              1)
        << c.what;
    EXPECT_EQ(r.rt.notices.back().second,
              "Anna darf jetzt steuern - die Verbindung kommt gleich, ohne weitere Nachfrage");
  }
}

// With a meeting key the "ticket" field no longer shows the ticket stored on this PC. The
// controller recovers it with the same key and the number of the participant who granted it.
TEST(Grant, ViewerTicketIsSealedInAMeetingWithAKeyAndReplacedTicketsRemoved) {
  Rig r;
  r.state->state.server_rtc = false;
  meetcontrol::MeetingKey key;
  key.fill(9);
  r.rt.meeting_key = key;
  grant_control(r.rt, 2, true);
  const std::string field = r.sent().back()["ticket"];
  const auto first = meetticket::load_tickets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(field, first[0].t);
  // Not even a part of the field may show the ticket, which the plain comparison before would
  // miss.
  EXPECT_EQ(field.find(first[0].t), std::string::npos);
  // The controller (participant 2) opens it with the same meeting key.
  Rig controller;
  // The field was made for participant 2, so the opening side must be that participant. The
  // granting side is passed as 1; naming 3 as the sender opens nothing.
  controller.state->state.ich = 2;
  controller.rt.meeting_key = key;
  EXPECT_EQ(ticket_from_field(controller.rt, 1, field), first[0].t);
  EXPECT_FALSE(ticket_from_field(controller.rt, 3, field)) << "bound to the granting participant";
  // A second viewer grant for the same participant replaces the first ticket.
  grant_control(r.rt, 2, true);
  // Still one ticket, and a different one: a repeated grant must not leave the earlier ticket
  // usable beside the new one.
  const auto second = meetticket::load_tickets();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].t, first[0].t);
}

// The user agreed, yet without an own number there is nothing the other side could connect to. The
// request is answered with the same message as a refusal and no ticket is stored.
TEST(Grant, WithoutOwnNumberTheRequestIsRefused) {
  Rig r;
  r.state->state.server_rtc = false;
  r.rt.own_number = "";
  const GrantOutcome out = grant_control(r.rt, 2, true);
  EXPECT_FALSE(out.granted) << "the status line of the command-line mode follows this";
  EXPECT_NE(out.reason.find("no device number"), std::string::npos) << out.reason;
  EXPECT_EQ(r.sent(), (std::vector<json>{json{
                          {"t", "control-answer"}, {"peer", 2}, {"grant", false}, {"vnid", ""}, {"ticket", ""}}}));
  EXPECT_EQ(r.rt.status_text, i18n::tr_literal("Keine Vantora-Nummer - Steuerung nicht freigebbar"));
  EXPECT_TRUE(meetticket::load_tickets().empty());
}

// Ends two viewer grants in the two possible ways. A session known to this process is asked to end
// directly; for one that is not, the digest is written to a file. Both ways remove the grant and
// its ticket.
TEST(EndControl, ViewerGrantEndsTheLocalSessionOrWritesControlEnd) {
  Rig r;
  r.state->state.server_rtc = false;
  grant_control(r.rt, 2, true);
  grant_control(r.rt, 3, true);
  // Copied now, because end_control takes the grants out of the list.
  const std::string fp2 = r.rt.grants->list[0].text, fp3 = r.rt.grants->list[1].text;
  // Registers a running session under the digest of Anna's grant only, so that the two calls below
  // take different ways.
  const uint64_t session = hostbar::session_live("Anna", fp2);
  r.sent();
  // The first flag with the 2 picks one participant, the last one asks for the revoke message.
  end_control(r.rt, true, 2, true);
  EXPECT_TRUE(hostbar::sessions()[0].end_requested);
  EXPECT_FALSE(std::filesystem::exists(control_end_path())) << "the session runs here: no file";
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "control-revoke"}, {"peer", 2}}}));
  // Without a participant the remaining grant is ended, here Ben's, and with the last flag false
  // nothing is sent.
  end_control(r.rt, false, 0, false);
  EXPECT_TRUE(r.sent().empty());
  auto text = base::read_file(control_end_path());
  ASSERT_TRUE(text);
  const json j = json::parse(*text);
  EXPECT_EQ(j["fp"], fp3);
  EXPECT_GT(j["at"].get<uint64_t>(), 1'700'000'000u);
  EXPECT_TRUE(meetticket::load_tickets().empty());
  EXPECT_TRUE(r.rt.grants->list.empty());
  // The session list belongs to the process, not to the rig, so the entry must go or later tests
  // would count it.
  hostbar::session_ended(session);
}

// Ending takes two steps. end_control stops the input and removes the session at once but leaves
// the record; end_inmeeting_control clears the record and ends the share the grant began. With
// false as the last argument no revoke is sent, so "screen" off is the only message of both steps.
TEST(EndControl, InMeetingEndStopsInputAndTheShareItStarted) {
  Rig r;
  grant_control(r.rt, 2, true);
  r.sent();
  end_control(r.rt, true, 2, false);
  EXPECT_EQ(r.control_threads[0]->allowed.load(), 0u);
  EXPECT_TRUE(hostbar::sessions().empty());
  EXPECT_TRUE(r.rt.inmeeting_control) << "the record stays until the in-meeting control ends";
  end_inmeeting_control(r.rt);
  EXPECT_FALSE(r.rt.inmeeting_control);
  EXPECT_FALSE(r.rt.sharing);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "screen"}, {"on", false}}}));
  EXPECT_EQ(r.logs.count("meeting control: in-meeting control of participant 2 ended"), 1);
}

// Runs one rig through revoking, offering, requesting and stopping. Each sent() empties the list,
// so each comparison covers only the calls since the one before; the steps cannot be reordered
// freely.
TEST(ControlMessages, RevokeAllowRequestAndStop) {
  Rig r;
  r.state->state.server_rtc = false;
  grant_control(r.rt, 2, true);
  r.sent();
  // No participant is named, yet the message carries number 2, taken from the one grant there is.
  revoke_control(r.rt, false, 0);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "control-revoke"}, {"peer", 2}}}));
  EXPECT_EQ(r.rt.notices.back().second, "Steuerungsfreigabe zurückgenommen");

  allow_control(r.rt, true);
  allow_control(r.rt, false);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"cmd", "Remote"}, {"on", true}, {"vnid", "123456789"}},
                                         json{{"cmd", "Remote"}, {"on", false}, {"vnid", "123456789"}}}));
  EXPECT_EQ(r.rt.notices.back().second, "Du erlaubst jetzt Fernsteuerung");
  // An offer without an own number is not sent, and the offer flag must stay off although true was
  // asked for.
  r.rt.own_number = "";
  allow_control(r.rt, true);
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(r.rt.offers_control);
  EXPECT_EQ(r.rt.status_text, i18n::tr_literal("Keine Vantora-Nummer - Steuerung nicht freigebbar"));

  request_control(r.rt, 2);  // the server does not forward control events
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "control-request"}, {"peer", 2}}}));
  EXPECT_FALSE(r.rt.rtc_request_pending);
  // Only with a forwarding server does the request carry "rtc" and is the in-meeting request
  // marked as pending.
  r.state->state.server_rtc = true;
  request_control(r.rt, 3);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "control-request"}, {"peer", 3}, {"rtc", true}}}));
  EXPECT_TRUE(r.rt.request_pending);
  EXPECT_TRUE(r.rt.rtc_request_pending);
  EXPECT_EQ(r.rt.notices.back().second, "Du hast Ben um die Fernsteuerung gebeten");
  EXPECT_EQ(r.logs.count("meeting control: asking participant 3 for control inside the meeting"), 1);

  stop_controlling(r.rt, true, std::nullopt);
  EXPECT_TRUE(r.sent().empty()) << "no target: nothing";
  // The target is held twice, in the run and in the shared state. Both are set here and both must
  // be 0 after the stop.
  r.rt.control_target = 3;
  meetui::set_control_target(r.state, 3);
  stop_controlling(r.rt, true, std::nullopt);
  // The order matters: the two events for the controlled PC go out before the revoke that ends the
  // control.
  EXPECT_EQ(r.sent(), (std::vector<json>{
                          json{{"t", "ctl"}, {"to", 3}, {"ev", {{"t", "Special"}, {"code", 6}}}},
                          json{{"t", "ctl"}, {"to", 3}, {"ev", {{"t", "bye"}}}},
                          json{{"t", "control-revoke"}, {"peer", 3}},
                      }));
  EXPECT_EQ(r.rt.control_target, 0u);
  EXPECT_EQ(r.state->state.fern_ziel, 0u);
  EXPECT_EQ(r.rt.notices.back().second, "Fernsteuerung von Ben beendet");
  r.rt.control_target = 2;
  // False means that the other side ended it, so nothing is sent back, and the text passed in
  // replaces the usual notice.
  stop_controlling(r.rt, false, std::string("weg"));
  EXPECT_TRUE(r.sent().empty());
  EXPECT_EQ(r.rt.notices.back().second, "weg");
  EXPECT_EQ(r.logs.count("meeting control: in-meeting control of participant 2 ended (by the other side)"), 1);
}

// Several reasons can apply at once, and the first in a fixed order is reported: switched off
// here, not offered by the participant, no in-meeting control in their program, server without
// forwarding.
TEST(ControlReasons, TableOrderAndLabels) {
  testsupport::EnvGuard env{"VN_RTC_CONTROLLER"};
  meetsig::State s;
  s.ich = 1;
  s.server_rtc = false;
  s.leute = {meetrig::person(1, "Ich"), meetrig::person(2, "Anna"), meetrig::person(3, "")};
  s.leute[1].steuerbar = true;
  s.leute[2].steuerbar = true;
  s.leute[2].rtc_control = true;
  const std::string no_offer = "the participant's PC does not offer remote control on request";
  // Number 9 is not in the list and gets the same reason as a participant who offers nothing.
  EXPECT_EQ(no_control_reason(s, 9), no_offer);
  EXPECT_EQ(no_control_reason(s, 1), no_offer) << "not steuerbar";
  // The server cannot forward either at this point, but what participant 2 lacks is reported
  // first; participant 3 lacks nothing, so there the server is named.
  EXPECT_EQ(no_control_reason(s, 2),
            "the participant's program has no in-meeting control (older version or not Windows)");
  EXPECT_EQ(no_control_reason(s, 3), "the meeting server does not forward control events (older server)");
  s.server_rtc = true;
  EXPECT_EQ(no_control_reason(s, 3), std::nullopt);
  setenv("VN_RTC_CONTROLLER", "0", 1);
  // The local switch is checked before the participant, so even the unknown number 9 gets this
  // reason.
  EXPECT_EQ(no_control_reason(s, 9), "in-meeting control switched off on this PC (VN_RTC_CONTROLLER=0)");
  EXPECT_EQ(no_control_reason(s, 3), "in-meeting control switched off on this PC (VN_RTC_CONTROLLER=0)");
  // The own entry is "Du" whatever name it has; an empty name and an unknown number both fall back
  // to "#" and the number.
  EXPECT_EQ(participant_label(s, 1), "Du");
  EXPECT_EQ(participant_label(s, 2), "Anna");
  EXPECT_EQ(participant_label(s, 3), "#3");
  EXPECT_EQ(participant_label(s, 77), "#77");
}

// Granted to 3 before 2, so the expected order shows that the list is not sorted by number.
TEST(ControlHolders, GrantOrderWithLabelsAndLiveFlag) {
  Rig r;
  r.state->state.server_rtc = false;
  grant_control(r.rt, 3, true);
  grant_control(r.rt, 2, true);
  EXPECT_EQ(control_holders(r.rt), (std::vector<std::pair<uint64_t, std::string>>{{3, "Ben"}, {2, "Anna"}}));
  EXPECT_FALSE(control_live(r.rt));
  // A grant alone does not count as live control; one entry with the flag set is enough, wherever
  // it stands in the list.
  r.rt.grants->list[1].live = true;
  EXPECT_TRUE(control_live(r.rt));
}

}  // namespace
