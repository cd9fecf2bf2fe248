// od-relay's meeting side without the network: the meetings API on a real SQLite
// table and the /ws rooms with recording connections.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "relay/meet_api.hpp"
#include "relay/meet_rooms.hpp"
#include "relay/meet_table.hpp"
#include "tests/support/env.hpp"

namespace {

using nlohmann::json;
using namespace relay;

// Runs the meetings API and the rooms in one process and checks the answers, the stored rows and
// the messages each connection gets. World gives both sides the same table, token lookup and
// password gate, so a meeting ended in the table is over for both, and wrong passwords count
// together whichever way they came. Requests go through api(), connections through open(), say()
// and join(), with RecPeer keeping the messages as parsed JSON. Password checks run at once unless
// hold_checks is set; then a test runs the jobs in held itself. Tests move time by advancing the
// clock.
struct RecPeer : Peer {
  std::vector<json> got;
  bool closed = false;
  // Text that is not valid JSON throws here, so a badly formed message from the server fails the
  // test.
  void send_text(std::string t) override { got.push_back(json::parse(t)); }
  void send_binary(std::string) override {}
  // Just notes the call. The rooms hear of a lost connection when a test calls on_close, and
  // messages sent after a close would still be recorded.
  void close() override { closed = true; }
  // Tests change this before the join to play clients from different addresses.
  std::string addr = "127.0.0.1";
  std::string remote_address() const override { return addr; }
  // Messages of one kind received so far.
  std::vector<json> of(const std::string& t) const {
    std::vector<json> out;
    for (const auto& m : got)
      if (m.value("t", "") == t) out.push_back(m);
    return out;
  }
};

// The order of the members matters: table and gate are built with the clock, and rooms is given
// table, users and gate. As the later member, rooms is also destroyed before them.
struct World {
  testsupport::TempDir dir{"od-relay-meet"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<MeetingTable> table = *MeetingTable::open(dir.path / "relay.db", clock);
  // Two accounts exist, alice and bob; any other token, the empty one included, belongs to nobody.
  TokenLookup users = [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok-a") return "alice";
    if (t == "tok-b") return "bob";
    return std::nullopt;
  };
  MeetLimits limits;
  // Password checks run where the test says: at once, or when it runs the held jobs.
  bool hold_checks = false;
  std::vector<std::function<void()>> held;
  // The first callback decides when a check runs, the second runs its function at once, so no
  // event loop is needed. The first one captures this, so a World must not be moved.
  PasswordGate gate{clock,
                    [this](std::function<void()> job) {
                      if (hold_checks) held.push_back(std::move(job));
                      else job();
                      return true;
                    },
                    [](std::function<void()> f) { f(); }};
  std::unique_ptr<MeetRooms> rooms;
  // Passed anew with each api() call, so a test can change a limit between two requests.
  MeetApiLimits api_limits;
  World() { rooms = std::make_unique<MeetRooms>(*table, users, clock, gate, limits); }

  // Expects the answer before handle_meeting_api returns. The callback writes to a local variable,
  // so requests whose password check is held must not go through here; those tests call the
  // handler directly. An empty token sends no authorization at all.
  ApiResponse api(std::string method, std::string target, std::string token = "", std::string body = "",
                  std::string remote = "127.0.0.1") {
    std::optional<ApiResponse> got;
    handle_meeting_api({method, target, token.empty() ? "" : "Bearer " + token, body, remote}, users, *table, *rooms,
                       gate, [&](ApiResponse r) { got = std::move(r); }, api_limits);
    EXPECT_TRUE(got) << "no answer yet";
    // Status 0 matches no real answer, so the caller's checks fail too instead of reading an empty
    // optional.
    return got.value_or(ApiResponse{0, ""});
  }
  // Creates as alice, so "tok-a" is the creator's token in the tests. The pair is id and password;
  // keep the password, since later lookups do not return it.
  std::pair<std::string, std::string> create(std::string title = "Demo") {
    auto r = api("POST", "/api/meeting", "tok-a", json{{"titel", title}, {"termin", nullptr}, {"termin_text", ""}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    auto j = json::parse(r.body);
    return {j["id"], j["passwort"]};
  }
  // Opens a connection without joining, for tests that set the address first or stay silent.
  std::shared_ptr<RecPeer> open() {
    auto p = std::make_shared<RecPeer>();
    rooms->on_open(p);
    return p;
  }
  void say(const std::shared_ptr<RecPeer>& p, const json& m) { rooms->on_text(p, m.dump()); }
  // Returns the connection whatever came of the join: admitted, denied, waiting or still being
  // checked. Without a token the person joins as a guest.
  std::shared_ptr<RecPeer> join(const std::string& id, const std::string& pass, const std::string& name,
                                const std::string& token = "") {
    auto p = open();
    say(p, {{"t", "join"}, {"room", id}, {"pass", pass}, {"name", name}, {"token", token}, {"v", 1}});
    return p;
  }
  // 0 stands for "not admitted", which is why tests check the ids against 0 before using them.
  static uint64_t you(const RecPeer& p) {
    auto w = p.of("welcome");
    return w.empty() ? 0 : w[0]["you"].get<uint64_t>();
  }
};

TEST(RelayMeetApi, CreateNeedsATokenAndSaneInput) {
  World w;
  // A missing token and an unknown one get the same 401.
  EXPECT_EQ(w.api("POST", "/api/meeting", "", "{}").status, 401u);
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-x", "{}").status, 401u);
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", "kein json").status, 400u);
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", R"({"titel":5})").status, 400u);
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", json{{"titel", std::string(201, 'x')}}.dump()).status, 400u);
  // 20000 spaces are no JSON either, so 413 instead of 400 shows that the size is checked before
  // the body is parsed.
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", std::string(20000, ' ')).status, 413u);
  EXPECT_EQ(w.api("GET", "/api/meeting", "tok-a").status, 405u);
  auto [id, pass] = w.create();
  EXPECT_TRUE(is_meeting_id(id));
  EXPECT_EQ(pass.size(), 10u);
  auto row = w.table->find(id);
  ASSERT_TRUE(row);
  // The table keeps a hash, and the readable password appears nowhere in it.
  EXPECT_EQ(row->pass_hash.find(pass), std::string::npos);
  EXPECT_TRUE(row->pass_hash.starts_with("$argon2id$"));
  EXPECT_NE(w.create().first, id);
  // Two meetings exist by now, as the refused requests created none, so with a limit of 2 alice's
  // next one is too many.
  w.api_limits.max_meetings_per_user = 2;
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", "{}").status, 429u);
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-b", "{}").status, 200u) << "the limit is per user";
}

TEST(RelayMeetApi, LookupsStatusesAndReopen) {
  World w;
  auto [id, pass] = w.create();
  // A lookup by id works without a token; being signed in matters for the "owner" field further
  // down.
  auto got = w.api("GET", "/api/meeting/" + id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(json::parse(got.body)["id"], id);
  EXPECT_EQ(got.body.find(pass), std::string::npos) << "the password is handed out once only";
  // IDs with path or SQL characters never reach the table.
  for (std::string bad : std::vector<std::string>{"../api/meeting", "x' OR '1'='1", "%2e%2e", id + "/../x", "", std::string(300, 'a')})
    EXPECT_EQ(w.api("GET", "/api/meeting/" + bad).status, 404u) << bad;
  // A wrong password and a missing one are answered alike.
  EXPECT_EQ(w.api("GET", "/api/meeting/" + id + "/teilnehmer?pass=falsch").status, 403u);
  EXPECT_EQ(w.api("GET", "/api/meeting/" + id + "/teilnehmer").status, 403u);
  // Joining with the creator's token makes Anna the host, hence "host":true in the list.
  auto a = w.join(id, pass, "Anna", "tok-a");
  auto list = w.api("GET", "/api/meeting/" + id + "/teilnehmer?pass=" + pass);
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(json::parse(list.body), json::parse(R"([{"name":"Anna","host":true,"audio_muted":false,
    "video_muted":false,"hand":false,"vn":false}])"));
  // Ended directly in the table, past the rooms. The API answers 410 to everyone from here on, and
  // "owner" is true just for alice's token.
  ASSERT_TRUE(w.table->end(id));
  auto ended = w.api("GET", "/api/meeting/" + id, "tok-a");
  EXPECT_EQ(ended.status, 410u);
  EXPECT_EQ(json::parse(ended.body)["owner"], true);
  EXPECT_EQ(json::parse(w.api("GET", "/api/meeting/" + id, "tok-b").body)["owner"], false);
  EXPECT_EQ(json::parse(w.api("GET", "/api/meeting/" + id).body)["owner"], false);
  // Reopening tells three cases apart: no account gives 401, another account 403, the creator 200.
  EXPECT_EQ(w.api("POST", "/api/meeting/" + id + "/reopen", "", "{}").status, 401u);
  EXPECT_EQ(w.api("POST", "/api/meeting/" + id + "/reopen", "tok-b", "{}").status, 403u);
  EXPECT_EQ(w.api("POST", "/api/meeting/" + id + "/reopen", "tok-a", "{}").status, 200u);
  EXPECT_EQ(w.api("GET", "/api/meeting/" + id).status, 200u);
}

// The per-owner limit counts live meetings; ended ones never block and age out.
TEST(RelayMeetApi, TheLimitCountsLiveMeetingsOnly) {
  World w;
  // 300 ended meetings are more than the limit of 200, so if they counted, the live ones below
  // could not be created.
  for (int i = 0; i < 300; ++i) {
    auto [id, pass] = w.create("M" + std::to_string(i));
    ASSERT_TRUE(is_meeting_id(id)) << "meeting " << i;
    ASSERT_TRUE(w.table->end(id));
  }
  std::vector<std::string> live;
  // Fills the limit exactly: 200 live meetings pass and the next request is refused.
  for (int i = 0; i < 200; ++i) live.push_back(w.create().first);
  auto refused = w.api("POST", "/api/meeting", "tok-a", "{}");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(json::parse(refused.body)["error"], "too many meetings");
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-b", "{}").status, 200u) << "the limit is per owner";

  // Reopening makes a meeting live again: refused at the limit, allowed below it.
  ASSERT_TRUE(w.table->end(live[0]));
  // Ending live[0] leaves 199 and this one makes 200 again, so reopening live[0] would be number
  // 201.
  auto [extra, extra_pass] = w.create();
  EXPECT_EQ(w.api("POST", "/api/meeting/" + live[0] + "/reopen", "tok-a", "{}").status, 429u);
  // Back to 199 live meetings, so the same reopen now fits as number 200.
  ASSERT_TRUE(w.table->end(extra));
  EXPECT_EQ(w.api("POST", "/api/meeting/" + live[0] + "/reopen", "tok-a", "{}").status, 200u);

  // An ended meeting answers 410 until its keep time is over, then it is gone.
  w.clock->advance(std::chrono::seconds(kEndedMeetingKeepSeconds - 60));
  EXPECT_EQ(w.api("GET", "/api/meeting/" + extra).status, 410u);
  w.clock->advance(std::chrono::seconds(120));
  // Does two jobs: it brings the live count down to 199 so that the next create passes, and it
  // gives a freshly ended meeting to compare with extra.
  ASSERT_TRUE(w.table->end(live[1]));
  EXPECT_EQ(w.api("POST", "/api/meeting", "tok-a", "{}").status, 200u);
  EXPECT_EQ(w.api("GET", "/api/meeting/" + extra).status, 404u);
  EXPECT_EQ(w.api("GET", "/api/meeting/" + live[1]).status, 410u) << "recently ended meetings stay";
  EXPECT_EQ(w.api("GET", "/api/meeting/" + live[2]).status, 200u) << "live meetings never age out";
}

TEST(RelayMeetRooms, AWrongPasswordNeverAdmits) {
  World w;
  auto [id, pass] = w.create();
  // One wrong password ends the connection; there is no second try on it.
  auto p = w.join(id, "falsch", "Mallory");
  ASSERT_EQ(p->of("denied").size(), 1u);
  EXPECT_EQ(p->of("denied")[0]["code"], "passwort");
  EXPECT_TRUE(p->closed);
  // More guesses on the same connection are not looked at.
  w.say(p, {{"t", "join"}, {"room", id}, {"pass", pass}, {"name", "M"}});
  EXPECT_TRUE(p->of("welcome").empty());
  // An unknown id and an ended meeting have codes of their own, so a client can tell them from a
  // wrong password. The ended one is refused even with the right password.
  EXPECT_EQ(w.join("nichtda12345", pass, "x")->of("denied")[0]["code"], "unbekannt");
  ASSERT_TRUE(w.table->end(id));
  EXPECT_EQ(w.join(id, pass, "x")->of("denied")[0]["code"], "abgelaufen");
}

TEST(RelayMeetPasswords, FailedTriesLockTheAddressThenTheMeetingWithRetryAfter) {
  World w;
  auto [id, pass] = w.create();
  auto [other, other_pass] = w.create("Zweites");
  auto list = [&](const std::string& meeting, const std::string& p, const std::string& from) {
    return w.api("GET", "/api/meeting/" + meeting + "/teilnehmer?pass=" + p, "", "", from);
  };
  // Ten wrong tries are each still answered with 403; the lock shows from the eleventh request on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(list(id, "falsch", "10.0.0.1").status, 403u) << i;
  // The address is locked now, even with the right password and for other meetings.
  for (const auto& [meeting, p] : {std::pair{id, pass}, std::pair{other, other_pass}}) {
    auto r = list(meeting, p, "10.0.0.1");
    EXPECT_EQ(r.status, 429u);
    ASSERT_EQ(r.headers.size(), 1u);
    // The clock has not moved since the first wrong try, so the whole window of 10 minutes, 600
    // seconds, is left.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Retry-After", "600"}));
  }
  // The same address on /ws is turned away as well, since the rooms and the API share one gate.
  auto ws = w.open();
  ws->addr = "10.0.0.1";
  w.say(ws, {{"t", "join"}, {"room", id}, {"pass", pass}, {"name", "M"}});
  ASSERT_EQ(ws->of("denied").size(), 1u);
  EXPECT_EQ(ws->of("denied")[0]["code"], "zu-viele");
  EXPECT_TRUE(ws->closed);
  EXPECT_EQ(list(id, pass, "10.0.0.2").status, 200u) << "another address still gets in";

  // Guesses from many addresses lock the meeting, not the others.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(list(id, "falsch", "10.1.0." + std::to_string(i)).status, 403u) << i;
  // Ten wrong tries from before plus these 40 make 50 for this meeting. Each of the 40 had its own
  // address, so none of those reached the address limit of ten.
  EXPECT_EQ(list(id, pass, "10.0.0.3").status, 429u);
  EXPECT_EQ(list(other, other_pass, "10.0.0.3").status, 200u);
  // Both locks are over after this: the address had its ten wrong tries and the meeting its 50
  // within the same window.
  w.clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(list(id, pass, "10.0.0.1").status, 200u) << "the lock ends with its window";
}

TEST(RelayMeetPasswords, ChecksInFlightPerAddressAreBounded) {
  World w;
  auto [id, pass] = w.create();
  w.hold_checks = true;
  // The first address fills its room in the pool; its next check is turned away at once,
  // another address still waits for the pool.
  const size_t room = relay::PasswordGateLimits{}.in_flight_per_address;
  // Slots 0 to room belong to the first address, one more than it may have; the last slot belongs
  // to the second address.
  std::vector<std::optional<ApiResponse>> got(room + 2);
  for (size_t i = 0; i < got.size(); ++i)
    handle_meeting_api({"GET", "/api/meeting/" + id + "/teilnehmer?pass=" + pass, "", "", i <= room ? "10.0.0.1" : "10.0.0.2"},
                       w.users, *w.table, *w.rooms, w.gate, [&got, i](ApiResponse r) { got[i] = std::move(r); });
  for (size_t i = 0; i < room; ++i) EXPECT_FALSE(got[i]) << i;
  ASSERT_TRUE(got[room]);
  EXPECT_EQ(got[room]->status, 429u);
  EXPECT_FALSE(got[room + 1]);
  // The refused request never became a job: there are room jobs of the first address and one of
  // the second.
  ASSERT_EQ(w.held.size(), room + 1);
  // The answers arrive while these jobs run and are written into got, so got must outlive them.
  for (auto& job : w.held) job();
  for (size_t i = 0; i < got.size(); ++i) {
    if (i == room) continue;
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(got[i]->status, 200u) << i;
  }
  // One gone while its check runs is left alone.
  w.held.clear();
  // hold_checks is still set, so this join waits as the single job in held, and the connection
  // closes before the job runs.
  auto b = w.join(id, pass, "Bert");
  w.rooms->on_close(b);
  for (auto& job : w.held) job();
  // The late verdict finds nobody to tell: no welcome and no denial goes to the closed connection.
  EXPECT_TRUE(b->got.empty());
}

TEST(RelayMeetPasswords, WhatComesDuringTheCheckCountsOnlyAfterTheVerdictInItsOrder) {
  World w;
  auto [id, pass] = w.create();
  w.hold_checks = true;
  // A client's offer or chat right behind its join is taken once it is in, in order.
  auto a = w.join(id, pass, "Anna");
  // Both chats arrive while Anna's password is still being checked, so they have to be kept, not
  // refused as coming from a stranger.
  w.say(a, {{"t", "chat"}, {"text", "eins"}});
  w.say(a, {{"t", "chat"}, {"text", "zwei"}});
  // A wrong password: what it sent meanwhile is never looked at.
  auto m = w.join(id, "falsch", "Mallory");
  w.say(m, {{"t", "chat"}, {"text", "böse"}});
  // More than a join's follow-up while checking is a flood: the connection ends.
  auto f = w.join(id, pass, "Flut");
  // The clock stands still and no verdict comes, so these 40 messages pile up behind the pending
  // join until the connection is closed.
  for (int i = 0; i < 40; ++i) w.say(f, {{"t", "chat"}, {"text", "x"}});
  EXPECT_TRUE(f->closed);
  // Before the verdict nothing goes back, not even an error for the early chats.
  EXPECT_TRUE(a->got.empty());
  // Goes by index because hold_checks is still on: a job that queued another would make held grow,
  // which breaks the iterators of a range-for.
  for (size_t i = 0; i < w.held.size(); ++i) w.held[i]();
  ASSERT_EQ(a->of("welcome").size(), 1u);
  EXPECT_TRUE(a->of("error").empty());
  auto chats = a->of("chat");
  // Anna gets her own chats back, so her messages show both that they were taken and in which
  // order.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["text"], "eins");
  EXPECT_EQ(chats[1]["text"], "zwei");
  size_t welcome_at = 0, chat_at = 0;
  for (size_t i = 0; i < a->got.size(); ++i) {
    if (a->got[i].value("t", "") == "welcome") welcome_at = i;
    if (a->got[i].value("t", "") == "chat" && chat_at == 0) chat_at = i;
  }
  EXPECT_LT(welcome_at, chat_at);
  EXPECT_EQ(m->of("denied").size(), 1u);
  EXPECT_TRUE(m->of("chat").empty());
  // The flooded connection is not admitted afterwards, although its password was right.
  EXPECT_TRUE(f->of("welcome").empty());
}

TEST(RelayMeetRooms, SenderIdsComeFromTheServer) {
  World w;
  auto [id, pass] = w.create();
  auto a = w.join(id, pass, "Anna", "tok-a");
  auto b = w.join(id, pass, "Bert");
  uint64_t ia = World::you(*a), ib = World::you(*b);
  ASSERT_NE(ia, 0u);
  ASSERT_NE(ib, 0u);
  EXPECT_EQ(b->of("welcome")[0]["host"], ia);
  EXPECT_EQ(b->of("welcome")[0]["caps"]["rtc_control"], true);
  ASSERT_EQ(a->of("peer-join").size(), 1u);
  EXPECT_EQ(a->of("peer-join")[0]["peer"]["id"], ib);
  // Bert claims Anna's id and marks the chat as private; the server puts in his own id and sets
  // private to false.
  w.say(b, {{"t", "chat"}, {"text", "hallo"}, {"from", ia}, {"private", true}});
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_EQ(p->of("chat").size(), 1u) << "the sender gets its own chat back";
    EXPECT_EQ(p->of("chat")[0]["from"], ib);
    EXPECT_EQ(p->of("chat")[0]["private"], false);
  }
  // The "peer" a client sends is ignored here too, so nobody can raise a hand or move a cursor in
  // another's name.
  w.say(b, {{"t", "hand"}, {"on", true}, {"peer", ia}});
  EXPECT_EQ(a->of("hand").at(0)["peer"], ib);
  w.say(b, {{"t", "cursor"}, {"x", 0.5}, {"y", 0.25}, {"peer", ia}});
  // Compares the whole message, so any extra field passed on from the client would show.
  EXPECT_EQ(a->of("cursor").at(0), json::parse(R"({"t":"cursor","peer":)" + std::to_string(ib) + R"(,"x":0.5,"y":0.25})"));
  // Unlike a chat, a cursor is not sent back to the one who moved it.
  EXPECT_TRUE(b->of("cursor").empty());
  // A lost connection counts as leaving: the others get peer-leave, which names the person by
  // "id".
  w.rooms->on_close(b);
  EXPECT_EQ(a->of("peer-leave").at(0), json({{"t", "peer-leave"}, {"id", ib}}));
}

TEST(RelayMeetRooms, DirectMessagesStayInTheRoom) {
  World w;
  auto [id, pass] = w.create();
  auto [id2, pass2] = w.create("Other");
  auto a = w.join(id, pass, "Anna", "tok-a");
  auto b = w.join(id, pass, "Bert");
  auto c = w.join(id, pass, "Cora");
  auto other = w.join(id2, pass2, "Olaf");
  uint64_t ib = World::you(*b), io = World::you(*other);
  // The sender names the receiver in "to"; the server delivers the message with "from" instead,
  // and Cora gets nothing.
  w.say(a, {{"t", "ctl"}, {"to", ib}, {"ev", {{"t", "MouseMove"}, {"x", 1}}}});
  ASSERT_EQ(b->of("ctl").size(), 1u);
  EXPECT_EQ(b->of("ctl")[0]["from"], World::you(*a));
  EXPECT_EQ(b->of("ctl")[0]["ev"]["t"], "MouseMove");
  EXPECT_TRUE(c->of("ctl").empty());
  // Olaf sits in another meeting, so his id is no valid target from here: Anna gets the error
  // "ziel" and he gets nothing.
  w.say(a, {{"t", "ctl"}, {"to", io}, {"ev", {{"t", "MouseMove"}}}});
  EXPECT_TRUE(other->of("ctl").empty());
  EXPECT_EQ(a->of("error").back()["code"], "ziel");
  w.say(a, {{"t", "region-req"}, {"to", ib}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}});
  EXPECT_EQ(b->of("region-req").size(), 1u);
  EXPECT_TRUE(c->of("region-req").empty());
  // The request carries no name; the server adds the one Anna joined with.
  w.say(a, {{"t", "control-request"}, {"peer", ib}, {"rtc", true}});
  EXPECT_EQ(b->of("control-requested").at(0)["name"], "Anna");
  w.say(b, {{"t", "control-answer"}, {"peer", World::you(*a)}, {"grant", false}, {"vnid", "1"}, {"ticket", "t"}});
  auto ans = a->of("control-answered").at(0);
  EXPECT_EQ(ans["by"], ib);
  // Bert refused but sent a ticket along; the server empties it before Anna gets the answer.
  EXPECT_EQ(ans["ticket"], "");
}

TEST(RelayMeetRooms, ARequestNamingNobodyGoesToWhoeverShares) {
  World w;
  auto [id, pass] = w.create();
  auto a = w.join(id, pass, "Anna", "tok-a");  // the host
  auto b = w.join(id, pass, "Bert");
  auto c = w.join(id, pass, "Cora");
  // Nobody shares a screen yet, so the request is refused.
  w.say(a, {{"t", "control-request"}, {"rtc", true}});
  EXPECT_EQ(a->of("error").back()["code"], "kein-teilender");
  EXPECT_TRUE(b->of("control-requested").empty());
  // The server remembers who shares from this message, and Cora becomes the target of requests
  // without a name.
  w.say(c, {{"t", "screen"}, {"on", true}});
  w.say(a, {{"t", "control-request"}, {"rtc", true}});
  ASSERT_EQ(c->of("control-requested").size(), 1u);
  // "peer" in the forwarded request is the one asking, so that Cora knows whom to answer.
  EXPECT_EQ(c->of("control-requested")[0]["peer"], World::you(*a));
  EXPECT_EQ(c->of("control-requested")[0]["rtc"], true);
  EXPECT_TRUE(b->of("control-requested").empty());
  w.say(c, {{"t", "screen"}, {"on", false}});
  // Once sharing has stopped the target is gone again, and the request does not fall back to the
  // host.
  w.say(b, {{"t", "control-request"}});
  EXPECT_EQ(b->of("error").back()["code"], "kein-teilender");
  EXPECT_TRUE(a->of("control-requested").empty());
}

TEST(RelayMeetRooms, ModerationIsTheHostsAlone) {
  World w;
  auto [id, pass] = w.create();
  auto a = w.join(id, pass, "Anna", "tok-a");
  auto b = w.join(id, pass, "Bert");
  uint64_t ib = World::you(*b);
  for (json m : {json{{"t", "lobby"}, {"action", "on"}, {"peer", nullptr}},
                 json{{"t", "host-action"}, {"action", "kick"}, {"peer", World::you(*a)}},
                 json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}}) {
    // Bert is a plain guest: switching the waiting room, kicking the host and ending the meeting
    // each give the same error.
    w.say(b, m);
    EXPECT_EQ(b->of("error").back()["code"], "nicht-gastgeber") << m;
  }
  // The refused "end" left no trace in the table either.
  EXPECT_FALSE(w.table->find(id)->ended);
  // Waiting room: a guest waits until the host admits.
  w.say(a, {{"t", "lobby"}, {"action", "on"}, {"peer", nullptr}});
  // The new state goes to the guests as well, not just to the host who switched it.
  EXPECT_EQ(b->of("lobby-state").back()["on"], true);
  auto c = w.join(id, pass, "Cora");
  ASSERT_EQ(c->of("waiting").size(), 1u);
  EXPECT_TRUE(c->of("welcome").empty());
  // The knock carries the id the host has to send back to admit this person; other guests do not
  // get it.
  auto knock = a->of("lobby-add").at(0);
  EXPECT_EQ(knock["name"], "Cora");
  EXPECT_TRUE(b->of("lobby-add").empty());
  w.say(c, {{"t", "chat"}, {"text", "lass mich rein"}});
  EXPECT_TRUE(a->of("chat").empty()) << "the waiting cannot speak to the room";
  w.say(a, {{"t", "lobby"}, {"action", "admit"}, {"peer", knock["peer"]}});
  // Being admitted completes the first join: Cora gets her welcome without sending the password
  // again.
  EXPECT_EQ(c->of("welcome").size(), 1u);
  EXPECT_EQ(b->of("peer-join").back()["peer"]["name"], "Cora");
  // Kick and end.
  w.say(a, {{"t", "host-action"}, {"action", "kick"}, {"peer", ib}});
  // The kicked person is told first-hand and the connection is closed; the others see an ordinary
  // peer-leave.
  EXPECT_EQ(b->of("kicked").size(), 1u);
  EXPECT_TRUE(b->closed);
  EXPECT_EQ(a->of("peer-leave").back()["id"], ib);
  w.say(a, {{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}});
  EXPECT_EQ(a->of("ended").size(), 1u);
  EXPECT_EQ(c->of("ended").size(), 1u);
  // Ending is stored in the table too, so it holds for later joins and for the API, not just for
  // those present.
  EXPECT_TRUE(w.table->find(id)->ended);
}

TEST(RelayMeetRooms, MalformedFloodingAndSilentConnections) {
  World w;
  auto [id, pass] = w.create();
  auto a = w.join(id, pass, "Anna", "tok-a");
  for (std::string bad : {std::string("kein json"), std::string("[1]"), std::string(R"({"t":1})"),
                          std::string(R"({"t":"xx"})"), std::string(R"({"t":"unknown-kind"})"),
                          R"({"t":"chat","text":")" + std::string(70000, 'x') + "\"}"}) {
    // Counting before and after shows that each bad message gives exactly one error. The last one
    // is valid JSON but its text of 70000 characters is too long.
    size_t before = a->of("error").size();
    w.rooms->on_text(a, bad);
    EXPECT_EQ(a->of("error").size(), before + 1) << bad.substr(0, 40);
  }
  // Six bad messages in a row are answered but do not cost Anna her connection.
  EXPECT_FALSE(a->closed);
  // A flood ends the connection.
  auto f = w.join(id, pass, "Flut");
  // The clock stands still, so no allowance comes back; the loop stops at the close and would fail
  // the test after 400 messages.
  for (int i = 0; i < 400 && !f->closed; ++i) w.say(f, {{"t", "typing"}, {"on", true}});
  EXPECT_TRUE(f->closed);
  // Silent connections are closed: one that never joins, and a joined one that stops pinging.
  auto idle = w.open();
  // 31 seconds are too long for a connection that has not joined. Anna's ping comes after the
  // step, so her own silence starts anew.
  w.clock->advance(std::chrono::seconds(31));
  w.say(a, {{"t", "ping"}, {"nonce", 1}});
  // Time alone closes nothing; the check for silence runs in tick().
  w.rooms->tick();
  EXPECT_TRUE(idle->closed);
  EXPECT_FALSE(a->closed);
  // 61 seconds without a word since her ping are too long even for someone who has joined.
  w.clock->advance(std::chrono::seconds(61));
  w.rooms->tick();
  EXPECT_TRUE(a->closed);
}

}  // namespace

// 50 wrong tries from five addresses lock the meeting for everyone else; its creator,
// with the right password and their account's token, still gets in, by the API and on
// /ws, also from an address that tried wrongly itself.
TEST(RelayMeetPasswords, OthersWrongTriesNeverLockOutTheCreator) {
  World w;
  auto [id, pass] = w.create();
  auto list = [&](const std::string& p, const std::string& from, const std::string& token = "") {
    return w.api("GET", "/api/meeting/" + id + "/teilnehmer?pass=" + p, token, "", from);
  };
  // Five addresses with ten wrong tries each: every address is locked for itself, and the 50
  // together lock the meeting.
  for (int a = 0; a < 5; ++a)
    for (int i = 0; i < 10; ++i) list("falsch", "10.9.0." + std::to_string(a));
  // This address has no wrong try of its own, so the 429 comes from the lock on the meeting.
  EXPECT_EQ(list(pass, "10.9.1.1").status, 429u) << "the meeting is locked for a guest";
  auto guest = w.open();
  guest->addr = "10.9.1.2";
  w.say(guest, {{"t", "join"}, {"room", id}, {"pass", pass}, {"name", "Gast"}, {"v", 1}});
  ASSERT_EQ(guest->of("denied").size(), 1u);
  EXPECT_EQ(guest->of("denied")[0]["code"], "zu-viele");

  EXPECT_EQ(list(pass, "10.9.0.0", "tok-a").status, 200u);
  EXPECT_EQ(list(pass, "10.9.0.0", "tok-b").status, 429u) << "another account's token is no creator's";
  // The same on /ws, from another of the addresses that guessed wrongly.
  auto creator = w.open();
  creator->addr = "10.9.0.1";
  w.say(creator, {{"t", "join"}, {"room", id}, {"pass", pass}, {"name", "Alice"}, {"token", "tok-a"}, {"v", 1}});
  EXPECT_TRUE(creator->of("denied").empty()) << creator->got.front().dump();
  ASSERT_EQ(creator->of("welcome").size(), 1u);
  // The creator also becomes host, as with any join that carries this token.
  EXPECT_EQ(creator->of("welcome")[0]["host"], World::you(*creator));
  // The token does not stand in for the password.
  EXPECT_EQ(list("falsch", "10.9.0.0", "tok-a").status, 403u);
}

// What a participant calls itself reaches the others without control characters or the
// marks that turn the direction of the text around it.
TEST(RelayMeetRooms, NamesReachOthersWithoutDirectionOrControlMarks) {
  World w;
  auto [id, pass] = w.create();
  auto host = w.join(id, pass, "Host", "tok-a");
  struct Case {
    std::string sent, shown;
  };
  // The literal with \x01 is split because a hex escape takes all hex digits that follow, here the
  // B and later the D. Emoji and Arabic letters stay, so the marks go and not whole scripts. A
  // name made up of nothing but marks ends up empty and is shown as "Gast".
  for (const Case& c : std::vector<Case>{
           {"Eve\u202Egnp.exe", "Evegnp.exe"},
           {"\u2066Mal\u2069lory\u200F", "Mallory"},
           {"A\x01" "B\tC\x7f" "D\u0085", "ABCD"},
           {"Zoë 😀 مرحبا", "Zoë 😀 مرحبا"},
           {"\u202D\u202A\n", "Gast"},
       }) {
    auto p = w.join(id, pass, c.sent);
    ASSERT_EQ(host->of("peer-join").empty(), false);
    // The newest peer-join belongs to the person who has just joined, since the earlier cases come
    // before it in the list.
    EXPECT_EQ(host->of("peer-join").back()["peer"]["name"], c.shown) << c.shown;
    w.rooms->on_close(p);
  }
}
