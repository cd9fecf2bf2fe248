// The signalling wire: server messages against the room state and their events,
// and every client message's exact text.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.hpp"
#include "meet/media/sounds.hpp"
#include "meet/signal/calls.hpp"
#include "meet/signal/protocol.hpp"

namespace {

using namespace meetsig;

// Feeds server messages as text into handle_server_message and checks its two results, the events
// sent into a channel and the changes to the shared room state. Room owns the state and both
// channel ends; feed() handles one message and empties the channel at once, so the events it
// returns belong to that message. snap() gives a copy of the state to compare. The client
// direction needs no Room: a send function queues a command, and the test compares the text that
// command_json and to_wire make of it.
struct Room {
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  base::Sender<MeetEvent> tx;
  base::Receiver<MeetEvent> rx;
  Room() {
    auto [t, r] = base::channel<MeetEvent>();
    tx = std::move(t);
    rx = std::move(r);
    // The sound module keeps its state outside any Room, so what an earlier test left there is
    // cleared.
    meetklang::reset();
  }
  // The handler's verdict is written to h when the caller passes one. Handling runs in this call,
  // so try_recv without waiting finds all its events.
  std::vector<MeetEvent> feed(std::string_view text, Handled* h = nullptr) {
    Handled r = handle_server_message(text, tx, state);
    if (h) *h = r;
    std::vector<MeetEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  State snap() { return snapshot_state(state); }
};

// Expects exactly one event of type T. On a mismatch it records a failure and returns T{}, so T
// needs a default constructor and the test goes on with default values. It returns by value;
// callers that bind a const reference keep that copy alive.
template <class T>
T only(const std::vector<MeetEvent>& v) {
  EXPECT_EQ(v.size(), 1u);
  if (v.size() != 1 || !std::holds_alternative<T>(v[0])) {
    ADD_FAILURE() << "unexpected event";
    return T{};
  }
  return std::get<T>(v[0]);
}

TEST(MeetProtocol, WelcomeReplacesTheRoomAndClearsTheWaitingFlag) {
  Room r;
  // The room starts out waiting, so that the welcome has a flag to clear.
  r.feed(R"({"t":"waiting","titel":"T","msg":"warte"})");
  EXPECT_TRUE(r.snap().im_warteraum);
  auto ev = r.feed(R"({"t":"welcome","you":3,"room":"r1","titel":"Demo","host":1,"server_version":"x",
    "caps":{"rtc_control":true},"peers":[{"id":1,"name":"A","audio_muted":true,"vnid":"123","steuerbar":"yes"},7]})");
  const auto& w = only<ev::Willkommen>(ev);
  EXPECT_EQ(w.ich, 3u);
  EXPECT_EQ(w.server, "x");
  ASSERT_EQ(w.leute.size(), 2u);
  EXPECT_TRUE(w.leute[0].ton_aus);
  EXPECT_FALSE(w.leute[0].steuerbar) << "a flag of another type reads false";
  EXPECT_EQ(w.leute[1], Participant{}) << "a peer that is no object has all defaults";
  State s = r.snap();
  EXPECT_FALSE(s.im_warteraum);
  EXPECT_TRUE(s.server_rtc);
  EXPECT_EQ(s.raum, "r1");
  EXPECT_EQ(s.gastgeber, 1u);
  // This second welcome carries nothing but "you". If it were merged into the state, "r1", the
  // control relay and both peers would survive.
  r.feed(R"({"t":"welcome","you":3})");
  s = r.snap();
  EXPECT_FALSE(s.server_rtc) << "no caps: no control relay";
  EXPECT_EQ(s.raum, "") << "welcome without room empties it";
  EXPECT_TRUE(s.leute.empty());
}

TEST(MeetProtocol, ParticipantListRules) {
  Room r;
  // Joins 5, 6 and 5 again: the list goes from [5] to [5, 6] to [6, 5], the last with the new
  // name.
  r.feed(R"({"t":"peer-join","peer":{"id":5,"name":"alt"}})");
  r.feed(R"({"t":"peer-join","peer":{"id":6,"name":"B"}})");
  r.feed(R"({"t":"peer-join","peer":{"id":5,"name":"neu"}})");
  auto s = r.snap();
  ASSERT_EQ(s.leute.size(), 2u);
  EXPECT_EQ(s.leute[1].name, "neu") << "a second join replaces the entry and moves it to the end";
  // The key is "id": "peer" leaves participant 5 where it is and reports 0.
  EXPECT_EQ(only<ev::Weg>(r.feed(R"({"t":"peer-leave","peer":5})")).peer, 0u);
  EXPECT_EQ(r.snap().leute.size(), 2u);
  r.feed(R"({"t":"peer-leave","id":5})");
  EXPECT_EQ(r.snap().leute.size(), 1u);
  // Participant 6 is the one left, so it is at index 0 for the checks below. These three messages
  // name it by "peer", while peer-leave above uses "id".
  r.feed(R"({"t":"hand","peer":6,"on":true})");
  r.feed(R"({"t":"mute","peer":6,"kind":"screen","on":true})");
  r.feed(R"({"t":"remote","peer":6,"vnid":"123456789"})");
  s = r.snap();
  EXPECT_TRUE(s.leute[0].hand);
  EXPECT_TRUE(s.leute[0].bild_aus) << "any kind but audio is the camera";
  EXPECT_FALSE(s.leute[0].ton_aus);
  EXPECT_EQ(s.leute[0].vnid, "123456789");
  // The waiting list is keyed by "peer": the second add for 9 changes the name instead of making a
  // second entry.
  r.feed(R"({"t":"lobby-add","peer":9,"name":"W"})");
  r.feed(R"({"t":"lobby-add","peer":9,"name":"W2"})");
  ASSERT_EQ(r.snap().wartende.size(), 1u);
  EXPECT_EQ(r.snap().wartende[0].second, "W2");
  r.feed(R"({"t":"lobby-del","peer":9})");
  EXPECT_TRUE(r.snap().wartende.empty());
}

TEST(MeetProtocol, FieldsOfWrongTypeReadAsDefaults) {
  Room r;
  // -4 is no unsigned number and the string "true" is no boolean, so both fall back to their
  // defaults instead of being converted.
  const auto& c = only<ev::Chat>(r.feed(R"({"t":"chat","from":-4,"text":5,"private":"true"})"));
  EXPECT_EQ(c.von, 0u);
  EXPECT_EQ(c.text, "");
  EXPECT_FALSE(c.privat);
  // The speaker is optional: an unusable id gives an empty value, not participant 0.
  EXPECT_FALSE(only<ev::Sprecher>(r.feed(R"({"t":"speaker","peer":-3})")).peer);
  EXPECT_FALSE(only<ev::Sprecher>(r.feed(R"({"t":"speaker","peer":"abc"})")).peer);
  EXPECT_EQ(only<ev::Sprecher>(r.feed(R"({"t":"speaker","peer":8})")).peer, 8u);
  // A join without its "peer" object still gives an event, with a participant made of defaults.
  EXPECT_EQ(only<ev::Dazu>(r.feed(R"({"t":"peer-join"})")).peer, Participant{});
}

TEST(MeetProtocol, IgnoredInput) {
  Room r;
  // "control-requestedX" is one character longer than the longest kind, so comparing just the
  // beginning, or cutting the text to that length, would wrongly accept it.
  for (const char* text : {"nicht json", "[1,2]", R"({"x":1})", R"({"t":5})", R"({"t":"ok"})",
                           R"({"t":"control-requestedX"})", R"({"t":"unknown-kind"})", ""}) {
    EXPECT_TRUE(r.feed(text).empty()) << text;
  }
  // "control-requested" is 17 characters, the longest kind.
  EXPECT_EQ(r.feed(R"({"t":"control-requested","peer":2,"name":"n","rtc":true})").size(), 1u);
}

TEST(MeetProtocol, PointerAndRegionChecks) {
  // Coordinates run from 0 to 1, and a region's right edge has a small tolerance: 0.5 + 0.5005 =
  // 1.0005 passes, 0.5 + 0.502 = 1.002 does not. A missing or non-numeric coordinate drops the
  // whole message here, instead of reading as 0.
  Room r;
  struct Case {
    const char* text;
    bool kept;
  } cases[] = {
      {R"({"t":"cursor","peer":1,"x":0.5,"y":1})", true},
      {R"({"t":"cursor","peer":1,"x":0.5})", false},
      {R"({"t":"cursor","peer":1,"x":1.01,"y":0})", false},
      {R"({"t":"region-on","peer":1,"x":0.5,"y":0,"w":0.5005,"h":1})", true},
      {R"({"t":"region-on","peer":1,"x":0.5,"y":0,"w":0.502,"h":1})", false},
      {R"({"t":"region-on","peer":1,"x":0.5,"y":0,"w":0,"h":1})", false},
      {R"({"t":"region-req","peer":1,"x":0,"y":0,"w":1,"h":1})", true},
      {R"({"t":"region-req","peer":1,"x":0,"y":0,"w":1})", false},
      {R"({"t":"region-req","peer":1,"x":"0","y":0,"w":1,"h":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.feed(c.text).size(), c.kept ? 1u : 0u) << c.text;
}

TEST(MeetProtocol, ControlEventsGoToTheUiOnlyFromTheTarget) {
  Room r;
  auto [sink_tx, sink_rx] = base::channel<CtlItem>();
  // Without a sink nothing arrives anywhere.
  EXPECT_TRUE(r.feed(R"({"t":"ctl","from":4,"ev":{"t":"status"}})").empty());
  {
    // The state is shared, so the sink is set under its mutex; the block releases the lock before
    // the next message is handled.
    std::lock_guard lk(r.state->mu);
    r.state->state.ctl_sink = sink_tx;
  }
  // Not from the target: the sink gets it, even for a session-level kind.
  EXPECT_TRUE(r.feed(R"({"t":"ctl","from":4,"ev":{"t":"status"}})").empty());
  // An item is a pair of the sender's id and the "ev" object as JSON text.
  auto item = sink_rx.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, 4u);
  EXPECT_EQ(nlohmann::json::parse(item->second), nlohmann::json::parse(R"({"t":"status"})"));
  // From here on 4 is the participant being controlled, so its session-level "ready" becomes a UI
  // event and the sink stays empty.
  meetui::set_control_target(r.state, 4);
  const auto& f = only<ev::FernCtl>(r.feed(R"({"t":"ctl","from":4,"ev":{"t":"ready","w":1}})"));
  EXPECT_EQ(f.from, 4u);
  EXPECT_FALSE(sink_rx.try_recv());
  // From the target but not session-level: input for the control side.
  EXPECT_TRUE(r.feed(R"({"t":"ctl","from":4,"ev":{"t":"MouseMove"}})").empty());
  // Taking the item out also matters for the last check, which would otherwise find this
  // MouseMove.
  EXPECT_TRUE(sink_rx.try_recv());
  EXPECT_TRUE(r.feed(R"({"t":"ctl","from":4})").empty());
  EXPECT_FALSE(sink_rx.try_recv()) << "no ev: nothing";
}

TEST(MeetProtocol, ErrorsAndStops) {
  Room r;
  Handled h;
  // For the code "login" the client shows its own text and drops the server's "x"; last_error
  // keeps the code in front of that text. An error does not end the session, so the verdict is Go.
  const auto& e = only<ev::FriendError>(r.feed(R"({"t":"error","code":"login","msg":"x"})", &h));
  EXPECT_EQ(h, Handled::Go);
  EXPECT_EQ(e.text, "Bitte zuerst anmelden (Einstellungen -> Konto, mit dem BRENVIK-Benutzernamen oder der E-Mail).");
  EXPECT_EQ(r.snap().last_error, "login: " + e.text);
  only<ev::Abgewiesen>(r.feed(R"({"t":"denied","code":"passwort","msg":"Falsch"})", &h));
  EXPECT_EQ(h, Handled::Stop);
  // A wrong password stops the session but does not mark the meeting as expired; the code
  // "abgelaufen" below does both.
  EXPECT_FALSE(r.snap().expired);
  const auto& d = only<ev::Abgewiesen>(r.feed(R"({"t":"denied","code":"abgelaufen","msg":"x"})", &h));
  EXPECT_EQ(d.text, "Dieser Meeting-Link ist abgelaufen. Bitte den Organisator um einen neuen Link.");
  EXPECT_TRUE(r.snap().expired);
  r.feed(R"({"t":"kicked","msg":"raus"})", &h);
  EXPECT_EQ(h, Handled::Stop);
  r.feed(R"({"t":"ended","msg":"aus"})", &h);
  EXPECT_EQ(h, Handled::Stop);
}

TEST(MeetProtocol, PoisonedStateStillGivesEventsButChangesNothing) {
  Room r;
  r.state->poisoned = true;
  EXPECT_EQ(r.feed(R"({"t":"peer-join","peer":{"id":2}})").size(), 1u);
  EXPECT_TRUE(r.snap().leute.empty());
  meetui::set_control_target(r.state, 3);
  // With the flag cleared, the snapshot shows the stored target: still 0, so the call with 3 wrote
  // nothing.
  r.state->poisoned = false;
  EXPECT_EQ(r.snap().fern_ziel, 0u);
}

// Every client message as it leaves, sorted keys and "v" last by order.
TEST(MeetProtocol, ClientMessagesOnTheWire) {
  auto [tx, rx] = command_channel();
  auto wire = [&]() {
    auto c = rx.try_recv();
    return c ? to_wire(command_json(*c)) : std::string("<none>");
  };
  send_chat(tx, "abc");
  EXPECT_EQ(wire(), R"({"t":"chat","text":"abc","v":1})");
  send_mute(tx, "audio", true);
  EXPECT_EQ(wire(), R"({"kind":"audio","on":true,"t":"mute","v":1})");
  // With no participant the lobby command sends "peer" as null, whereas send_control_request below
  // leaves the key out.
  send_lobby_command(tx, "admit-all", std::nullopt);
  EXPECT_EQ(wire(), R"({"action":"admit-all","peer":null,"t":"lobby","v":1})");
  send_host_command(tx, "kick", 7);
  EXPECT_EQ(wire(), R"({"action":"kick","peer":7,"t":"host-action","v":1})");
  // Spaces are taken out of the number before it is sent. When the grant is withdrawn the number
  // goes out empty, even though the caller passes one.
  send_control_grant(tx, true, "123 456 789");
  EXPECT_EQ(wire(), R"({"on":true,"t":"remote","v":1,"vnid":"123456789"})");
  send_control_grant(tx, false, "123 456 789");
  EXPECT_EQ(wire(), R"({"on":false,"t":"remote","v":1,"vnid":""})");
  send_control_request(tx, std::nullopt);
  EXPECT_EQ(wire(), R"({"rtc":true,"t":"control-request","v":1})");
  send_control_request(tx, 4);
  EXPECT_EQ(wire(), R"({"peer":4,"rtc":true,"t":"control-request","v":1})");
  // A refusal gives nothing away: both the number and the ticket passed in are sent as empty
  // strings.
  send_control_answer(tx, 4, false, "123456789", "tick");
  EXPECT_EQ(wire(), R"({"grant":false,"peer":4,"t":"control-answer","ticket":"","v":1,"vnid":""})");
  send_control_revoke(tx, 4);
  EXPECT_EQ(wire(), R"({"peer":4,"t":"control-revoke","v":1})");
  send_ctl_event(tx, 4, nlohmann::json{{"t", "hello"}});
  EXPECT_EQ(wire(), R"({"ev":{"t":"hello"},"t":"ctl","to":4,"v":1})");
  // JSON has no NaN, so the width goes out as null; whole floats keep their decimal, as in 1.0.
  send_region_on(tx, 0, 0.5f, NAN, 1);
  EXPECT_EQ(wire(), R"({"h":1.0,"t":"region-on","v":1,"w":null,"x":0.0,"y":0.5})");
  tx.send(cmd::Typing{true});
  EXPECT_EQ(wire(), R"({"on":true,"t":"typing","v":1})");
  tx.send(cmd::Leave{});
  EXPECT_EQ(wire(), R"({"t":"leave","v":1})");
  EXPECT_EQ(to_wire(join_json({"r", "n", "p", "1", "tok", true, false})),
            R"({"caps":{"codecs":[],"e2e":true,"e2e_ver":2,"remote":false,"rtc_control":false,"simulcast":false},)"
            R"("name":"n","pass":"p","room":"r","t":"join","token":"tok","v":1,"vnid":"1"})");
  EXPECT_EQ(to_wire(ping_json()), R"({"nonce":1,"t":"ping","v":1})");
  // to_wire sets the version itself, so the 9 is overwritten with 1. A value that is no object,
  // like the array below, passes through without one.
  EXPECT_EQ(to_wire(nlohmann::json{{"t", "x"}, {"v", 9}}), R"({"t":"x","v":1})");
  EXPECT_EQ(to_wire(nlohmann::json::array()), "[]");
}

TEST(MeetProtocol, CommandsAfterTheEndVanish) {
  auto [tx, rx] = command_channel();
  rx.close();
  // The plain send reports the closed channel with false; send_chat returns nothing, so its
  // callers cannot tell.
  EXPECT_FALSE(tx.send(cmd::Chat{"x"}));
  send_chat(tx, "still fine");  // returns at once, reports nothing
}

}  // namespace
