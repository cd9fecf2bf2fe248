// The contacts relay calls against a scripted server: the body form, every
// status text in both languages, caps, time-outs and the workers' events.
#include "contacts/friend_calls.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/app/test_env.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
using friends::ContactError;
using friends::FriendEvent;
using K = FriendEvent::Kind;
using nlohmann::json;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedHttp;

// The server reads answer on each request, so setting it before a call scripts the next reply. It
// is declared before server so that it exists as soon as a request can come in. The tests call the
// workers directly on their own thread, so the events are in the list when a worker returns.
struct Calls : ::testing::Test {
  testing_relay::ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  ScriptedAnswer answer{200, "{}"};
  ScriptedHttp server{[this](const testsupport::SeenRequest&) { return answer; }};
  friends::Events events = std::make_shared<friends::EventList>();
  friends::Wake wake = std::make_shared<std::atomic<bool>>(false);

  friends::RelayContext context(std::string token = "") { return {server.relay_url(), "secret-a", token, "PC A"}; }
  std::vector<FriendEvent> taken() {
    std::vector<FriendEvent> out;
    while (auto e = friends::pop_event(*events)) out.push_back(*e);
    return out;
  }
};

TEST_F(Calls, BodyIsSortedCompactJsonWithTheTokenOnlyWhenSignedInAndNoAuthorizationHeader) {
  friends::request_worker(context(), " 123 456 789 ", "", events, wake);
  friends::request_worker(context("tok-1"), "@Mika", "Hallo", events, wake);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/vn/freunde/anfragen");
  // The whole string is compared, so key order and spacing count too. The ID is sent without
  // spaces but reported with them, and a signed-out context leaves the token key out instead of
  // sending it empty.
  EXPECT_EQ(seen[0].body, R"({"an":"123456789","nachricht":"","name":"PC A","secret":"secret-a"})");
  EXPECT_EQ(seen[1].body, R"({"an":"@mika","nachricht":"Hallo","name":"PC A","secret":"secret-a","token":"tok-1"})");
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(taken(), (std::vector<FriendEvent>{{K::RequestSent, "123 456 789"}, {K::RequestSent, "@mika"}}));
  EXPECT_TRUE(wake->load());
}

TEST_F(Calls, UrlsFollowTheRelayAddress) {
  // The scheme follows the relay's, wss to https, and an address ending in /vn/ works as well as
  // one ending in /vn/ws.
  EXPECT_EQ(friends::friends_url("wss://relay.example/vn/ws", "stand"), "https://relay.example/vn/freunde/stand");
  EXPECT_EQ(friends::friends_url("http://relay.example/vn/", "einladen"), "http://relay.example/vn/freunde/einladen");
}

TEST_F(Calls, EveryStatusGivesItsTextInBothLanguages) {
  // Unlike 200, a 201 is an error. A text in the body's error field is shown as it is in both
  // languages; without one, as with the number 7 or a body that is not JSON, the status picks the
  // text. A 404 with unbekannt is the exception and gets a kind of its own.
  struct Case {
    unsigned status;
    std::string body, german, english;
    ContactError::Kind kind = ContactError::Kind::Other;
  } cases[] = {
      {201, "{}", "Relay meldet Fehler 201", "Relay reports error 201"},
      {401, "{}", "Dieses Gerät kennt der Relay noch nicht", "The relay does not know this device yet"},
      {403, "", "Anfrage nicht möglich", "Request not possible"},
      {404, "{}", "Nicht gefunden", "Not found"},
      {409, "{}", "Geht nicht - das läuft schon", "Not possible - that is already running"},
      {429, "no json", "Zu viele Anfragen - bitte kurz warten", "Too many requests - please wait a moment"},
      {500, R"({"error":"Datenbank voll"})", "Datenbank voll", "Datenbank voll"},
      {404, R"({"error":"anders"})", "anders", "anders"},
      {404, R"({"error":"unbekannt"})", "Der Relay kann noch keine Einladungen zustellen",
       "The relay cannot deliver invitations yet", ContactError::Kind::InvitationsUnsupported},
      {404, R"({"error":7})", "Nicht gefunden", "Not found"},
  };
  for (const auto& c : cases) {
    answer = {c.status, c.body};
    auto r = friends::relay_post(server.relay_url(), "annehmen", json::object());
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(friends::error_text(r.error()), c.german) << c.body;
    apptest::LanguageGuard en(i18n::kEnglish);
    // The call is repeated under English so that the check holds whether the text is chosen in
    // relay_post or in error_text. The guard ends with the loop body, so the next row starts in
    // German again.
    auto again = friends::relay_post(server.relay_url(), "annehmen", json::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(friends::error_text(again.error()), c.english) << c.body;
  }
}

TEST_F(Calls, A200IsSuccessWhateverItsBody) {
  for (std::string body : {"", "not json", R"({"error":"ignored"})"}) {
    answer = {200, body};
    auto r = friends::relay_post(server.relay_url(), "entfernen", json::object());
    ASSERT_TRUE(r) << body;
    // A body that cannot be parsed gives an empty object instead of an error.
    if (body.starts_with("{")) EXPECT_EQ((*r)["error"], "ignored");
    else EXPECT_EQ(*r, json::object());
  }
  // The string "true" is not enough: it takes the JSON boolean to turn the event into
  // RequestMatched.
  answer = {200, R"({"angenommen":"true"})"};
  friends::request_worker(context(), "123456789", "", events, wake);
  answer = {200, R"({"angenommen":true})"};
  friends::request_worker(context(), "123456789", "", events, wake);
  EXPECT_EQ(taken(), (std::vector<FriendEvent>{{K::RequestSent, "123 456 789"}, {K::RequestMatched, "123 456 789"}}));
}

TEST_F(Calls, OversizedBodiesAreUnreadableAndAHungRelayTimesOut) {
  // One byte over 10 MiB, 10485761 in all. A short body that is not JSON passes with status 200,
  // so the error here comes from the size and not from the content.
  answer = {200, std::string((10u << 20) + 1, ' ')};
  auto big = friends::relay_post(server.relay_url(), "stand", json::object());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text.starts_with("Antwort unlesbar: ")) << big.error().text;

  answer.hang = true;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = friends::relay_post(server.relay_url(), "stand", json::object(), {1000ms, 1500ms});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text.starts_with("Relay nicht erreichbar: ")) << hung.error().text;
  // Far above both time-outs passed in, which leaves room for a slow machine but not for a call
  // that waits on the hung server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(Calls, WorkersReportAndWakeAsTheirCommandSays) {
  // Both calls get the same 404, but the invitation has an event of its own for it, which carries
  // the friend's name; accept reports the error text.
  answer = {404, R"({"error":"unbekannt"})"};
  friends::invite_worker(context(), "123 456 7890", "Review", "https://meet.test/?room=1", "Ana", events, wake);
  friends::accept_worker(context(), "k:p1", "Bo", events, wake);
  EXPECT_EQ(taken(), (std::vector<FriendEvent>{{K::InvitationUndeliverable, "Ana"},
                                               {K::Error, "Der Relay kann noch keine Einladungen zustellen"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body,
            R"({"an":"1234567890","link":"https://meet.test/?room=1","name":"PC A","secret":"secret-a","titel":"Review"})");
  EXPECT_EQ(seen[1].body, R"({"name":"PC A","secret":"secret-a","von":"k:p1"})");
  EXPECT_TRUE(wake->exchange(false));  // accept raises it

  // The event follows the status: a 200 is reported as delivered even with zugestellt set to
  // false.
  answer = {200, R"({"zugestellt":false})"};
  friends::invite_worker(context(), "123456789", "", "https://meet.test/", "Ana", events, wake);
  friends::decline_worker(context(), "@bo", "Bo", events, wake);
  friends::remove_worker(context(), "987654321", "Cy", events, wake);
  EXPECT_EQ(taken(), (std::vector<FriendEvent>{
                         {K::InvitationDelivered, "Ana"}, {K::Declined, "Bo"}, {K::Removed, "Cy"}}));
  seen = server.requests();
  // Index 4 is the removal, after the two requests from the first part, the invitation and the
  // decline. Its ID goes under vnid, where accept uses von and an invitation uses an.
  EXPECT_EQ(seen[4].body, R"({"name":"PC A","secret":"secret-a","vnid":"987654321"})");
}

TEST(CallsOffline, DismissingAgainstAnUnreachableRelayStaysSilent) {
  testing_relay::ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  std::string url;
  {
    // The server is gone at the closing brace, so the address keeps its form but nothing answers
    // there.
    ScriptedHttp gone{[](const testsupport::SeenRequest&) { return ScriptedAnswer{}; }};
    url = gone.relay_url();
  }
  auto events = std::make_shared<friends::EventList>();
  auto wake = std::make_shared<std::atomic<bool>>(false);
  // This worker is given neither event list nor flag, so its failure cannot show up below. The one
  // event comes from the invitation, which reports the connection error and not an undeliverable
  // invitation.
  friends::withdraw_invitations_worker({url, "s", "", "PC"}, {"a1"});
  friends::invite_worker({url, "s", "", "PC"}, "123456789", "", "https://x/", "Ana", events, wake);
  auto e = friends::pop_event(*events);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, K::Error);
  EXPECT_TRUE(e->text.starts_with("Relay nicht erreichbar: ")) << e->text;
  EXPECT_FALSE(friends::pop_event(*events));
  EXPECT_FALSE(wake->load());
}

}  // namespace
