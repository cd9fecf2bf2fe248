/*
 * Drives the Friends page in a UI harness while its outside effects are caught in vectors:
 * connecting, opening or dismissing a meeting link, and the store's worker starter all become
 * lambdas that record their arguments. A fixture test fills the store's book or invitation list,
 * clicks items by name or pushes events, and then reads the status line, the drawn items and those
 * vectors. The bodies collected in relay_calls are counted but not run, so these tests see what
 * the page does before a relay answers, and later outcomes are pushed as events by hand. The tests
 * outside the fixture call the row helpers directly or build a harness of their own.
 */
#include "ui/friends_page.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/friends_book.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/page_pieces.hpp"

namespace {

using friends::FriendEvent;
using K = FriendEvent::Kind;

// The lambdas installed in SetUp capture this, while the session steps and link services they go
// into outlive the fixture. TearDown therefore has to take them out again before the vectors are
// destroyed.
class FriendsPage : public ::testing::Test {
 protected:
  // The old steps are saved before they are emptied, and just connect_to_id is filled in again, so
  // no step left by other code can run during a test.
  void SetUp() override {
    saved_ = app_core::session_steps();
    app_core::session_steps() = {};
    app_core::session_steps().connect_to_id = [this](app_core::App&, const std::string& id) { connected.push_back(id); };
    app_meet::LinkServices links;
    links.meeting_web_base = [] { return std::string("https://meet.test"); };
    links.relay_base = [] { return std::string("https://relay.test"); };
    // Answers Started, so the page goes down the path of a link that opened.
    links.open_app_window = [this](const std::string& url) {
      opened.push_back(url);
      return app_meet::LaunchOutcome::Started;
    };
    // Keeps the list of ids from each call and drops the relay context; nothing is sent, so a card
    // that disappears was removed locally.
    links.dismiss = [this](friends::RelayContext, std::vector<std::string> ids) { dismissed.push_back(ids); };
    app_friends::install_link_services(links);
    app = &h.build();
    store = std::make_shared<friends::Friends>();
    store->device_name = "Mein PC";
    // Stores the body instead of starting a thread. The size of relay_calls then tells how many
    // relay calls an action asked for, without any timing in the test.
    store->start_worker = [this](std::function<void()> body) { relay_calls.push_back(std::move(body)); };
    // The page and the test share this one store, so a change to store->book shows up at the next
    // drawn frame.
    app->friends.store = store;
    app->page = app_core::kPageFriends;
  }
  // Replaces the link services with empty ones and puts the saved steps back, which releases the
  // lambdas that point into this fixture.
  void TearDown() override {
    app_friends::install_link_services({});
    app_core::session_steps() = saved_;
  }

  // Declared first and so destroyed last, after the store and the collected worker bodies; app
  // points at what h.build() returned.
  uitest::Harness h;
  app_core::App* app = nullptr;
  std::shared_ptr<friends::Friends> store;
  std::vector<std::string> connected, opened;
  // One inner list per dismiss call, so a test can tell one call with two ids from two calls with
  // one id each.
  std::vector<std::vector<std::string>> dismissed;
  std::vector<std::function<void()>> relay_calls;

 private:
  app_core::SessionSteps saved_;
};

// The two sections differ when empty: the friends list puts a text in its place, while the
// requests section is left out altogether.
TEST_F(FriendsPage, EmptyPageShowsHeadingInputAndEmptyTextButNoRequests) {
  h.frames(2);
  EXPECT_TRUE(h.item("friends:heading"));
  EXPECT_TRUE(h.item("friends:input"));
  EXPECT_TRUE(h.item("friends:empty"));
  EXPECT_FALSE(h.item("friends:requests"));
  EXPECT_FALSE(h.has_item_prefix("invitation:"));
}

// The section depends on requests in either direction. A condition that looked at incoming
// requests alone would hide the user's own pending request.
TEST_F(FriendsPage, OnlySentRequestsStillShowTheRequestsSection) {
  store->book.anfragen = {{.vnid = "555666777", .richtung = friends::Richtung::Ausgehend}};
  h.frames(2);
  EXPECT_TRUE(h.item("friends:requests"));
  EXPECT_TRUE(h.item("friends:outgoing:555666777"));
}

// Events stay queued while another page is shown, which is why the status is still empty after two
// frames on the home page. Once the Friends page is drawn the queue is worked off in order and
// each text replaces the one before it. Refreshed comes last but carries no text, so "C entfernt."
// from the Removed event remains.
TEST_F(FriendsPage, EventsWaitForThePageAndTheLastTextStays) {
  app->page = app_core::kPageHome;
  h.frames(1);
  for (auto e : {FriendEvent{K::RequestSent, "A"}, FriendEvent{K::Accepted, "B"}, FriendEvent{K::Removed, "C"},
                 FriendEvent{K::Refreshed}})
    friends::push_event(*store->events, e);
  h.frames(2);
  EXPECT_EQ(app->friends.status, "");
  app->page = app_core::kPageFriends;
  h.frames(2);
  EXPECT_EQ(app->friends.status, "C entfernt.");
  EXPECT_TRUE(h.item("friends:notice:C entfernt."));
}

// The stored link is passed on with "&app=1" added, and it begins with the address
// meeting_web_base returns. The dismiss lambda merely records the id, so the empty invitation list
// shows that the card is dropped at once, without waiting for the relay.
TEST_F(FriendsPage, JoiningAnInvitationOpensTheLinkAndDropsTheCard) {
  store->invitation_list = {{.id = "a1", .vnid = "123456789", .titel = "Review", .link = "https://meet.test/?room=7&pass=x"}};
  ASSERT_TRUE(h.click("invitation:join:a1"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.test/?room=7&pass=x&app=1"});
  EXPECT_EQ(dismissed, (std::vector<std::vector<std::string>>{{"a1"}}));
  EXPECT_TRUE(store->invitations().empty());
  EXPECT_EQ(app->friends.status, "Meeting wird geöffnet.");
  h.frames(1);
  EXPECT_FALSE(h.item("invitation:join:a1"));
}

// A greyed button is still a listed item, so the click on Bo succeeds as a click and must have no
// effect on the page or the connect step. For Ana the connect step gets the bare digits, while the
// status line shows them in groups of three.
TEST_F(FriendsPage, ConnectGoesToStartWithTheStatusAndIsGreyedForOfflineFriends) {
  store->book.freunde = {{.vnid = "123456789", .name = "Ana", .online = true},
                         {.vnid = "987654321", .name = "Bo", .online = false}};
  ASSERT_TRUE(h.click("friend:connect:987654321"));
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(app->page, app_core::kPageFriends);

  ASSERT_TRUE(h.click("friend:connect:123456789"));
  EXPECT_EQ(connected, std::vector<std::string>{"123456789"});
  EXPECT_EQ(app->page, app_core::kPageHome);
  EXPECT_EQ(app->status, "Verbindung zu 123 456 789 - bitte am anderen Rechner zulassen");
}

// Goes through two refusals and one success. A refusal leaves the text in the field for correction
// and starts no worker; a success clears the field and starts exactly one.
TEST_F(FriendsPage, TheFormSendsOnClickAndKeepsTheInputOnAnError) {
  ASSERT_TRUE(h.click("friends:input"));
  // Eight digits are too few for an ID, so the form refuses them before any relay call.
  h.type("1234 5678");
  ASSERT_TRUE(h.click("friends:send"));
  EXPECT_EQ(app->friends.status, i18n::tr_literal("Das ist keine gültige Vantora-ID oder kein @Name"));
  EXPECT_EQ(app->friends.input, "1234 5678");

  // Replaces the refused text that is still in the field. The store has no token here, so a name
  // starting with @ ends in the request to sign in first.
  app->friends.input = "@mika";
  ASSERT_TRUE(h.click("friends:send"));
  EXPECT_EQ(app->friends.status, "Für @Namen bitte zuerst mit dem Quarnel-Konto anmelden");
  EXPECT_TRUE(relay_calls.empty());

  // The spaces are accepted as grouping: the item that appears below is named with the bare number
  // 497628420.
  app->friends.input = "497 628 420";
  ASSERT_TRUE(h.click("friends:send"));
  EXPECT_EQ(app->friends.status, "Anfrage an 497 628 420 unterwegs - sie gilt erst, wenn er zustimmt.");
  EXPECT_EQ(app->friends.input, "");
  EXPECT_EQ(relay_calls.size(), 1u);
  h.frames(1);
  // Until the next sync the line shows the own device name the request carries.
  EXPECT_TRUE(h.item("friends:outgoing:497628420"));
  EXPECT_EQ(store->outgoing_requests().at(0).name, "Mein PC");
}

// Both answers change the local book straight away: the friend is listed and the card is gone
// although neither collected relay call has run. With the last request answered, the whole section
// disappears.
TEST_F(FriendsPage, AcceptingAndDecliningACard) {
  store->book.anfragen = {{.vnid = "555666777", .name = "Bo", .richtung = friends::Richtung::Eingehend},
                          {.vnid = "888999000", .name = "Cy", .richtung = friends::Richtung::Eingehend}};
  ASSERT_TRUE(h.click("request:accept:555666777"));
  EXPECT_EQ(app->friends.status, "Bo ist jetzt dein Freund.");
  ASSERT_EQ(store->sorted_friends().size(), 1u);
  ASSERT_TRUE(h.click("request:decline:888999000"));
  EXPECT_TRUE(store->incoming_requests().empty());
  EXPECT_EQ(relay_calls.size(), 2u);
  h.frames(1);
  EXPECT_FALSE(h.item("friends:requests"));
}

// Names from the relay lose control, invisible and direction characters; "##" and
// "%n" are plain text. The relay call's later event shows the same cleaned text.
TEST_F(FriendsPage, NamesFromTheRelayReachTheStatusLineCleanedAndStayCleaned) {
  // U+202E and the bell character \x07 have to go, while "##" and "%n" have to stay, which leaves
  // Bo##%n.
  const std::string raw = "Bo##\u202e%n\x07";
  store->book.anfragen = {{.vnid = "555666777", .name = raw, .richtung = friends::Richtung::Eingehend}};
  // Read while the request is still in the book, because the click below takes it out.
  const std::string label = friends::label_for(store->book, "555666777");
  ASSERT_TRUE(h.click("request:accept:555666777"));
  EXPECT_EQ(app->friends.status, "Bo##%n ist jetzt dein Freund.");
  // Plays the part of the relay call's result, whose body is not run here. The text must equal the
  // one the click already set, or the line would change under the user's eyes.
  friends::push_event(*store->events, {K::Accepted, label});
  h.frames(2);
  EXPECT_EQ(app->friends.status, "Bo##%n ist jetzt dein Freund.");
  EXPECT_TRUE(h.item("friends:notice:Bo##%n ist jetzt dein Freund."));

  friends::push_event(*store->events, {K::Invited, "Ana\u200b\x1b", "Plan\u2066ung\r\n"});
  h.frames(2);
  EXPECT_EQ(app->friends.status, "Ana lädt dich ein: Planung");
  // A title made up of removed characters counts as no title, so the sentence without one is
  // chosen rather than one ending in a bare colon.
  friends::push_event(*store->events, {K::Invited, "Ana", "\u200e\x01"});
  h.frames(2);
  EXPECT_EQ(app->friends.status, "Ana lädt dich in ein Meeting ein.");

  store->book.freunde = {{.vnid = "123456789", .name = "Cy##1 %n%s", .online = true}};
  EXPECT_EQ(app_friends::friend_card_view(store->book.freunde[0]).label, "Cy##1 %n%s");
}

// The name in name.txt wins over HOSTNAME, and its trailing line break is not part of the name.
TEST_F(FriendsPage, FriendRequestsCarryTheDeviceNameOfNameTxt) {
  ASSERT_TRUE(base::write_file_atomic(h.cfg.cfg / "name.txt", "Küchen-PC\n"));
  setenv("HOSTNAME", "maschine", 1);
  auto args = app_friends::start_args(*app);
  ASSERT_TRUE(args.device_name);
  EXPECT_EQ(args.device_name(), "Küchen-PC");
}

// Reaching the relay is judged first: until then the line speaks of the relay and not of the
// account. After that the token decides between the two account texts.
TEST_F(FriendsPage, HeaderShowsWhetherTheRelayWasReachedAndWithWhichAccount) {
  h.frames(2);
  EXPECT_TRUE(h.item("friends:state:Relay nicht erreicht"));
  store->relay_reached = true;
  h.frames(2);
  EXPECT_TRUE(h.item("friends:state:ohne Konto – nur dieses Gerät"));
  store->token = "tok";
  h.frames(2);
  EXPECT_TRUE(h.item("friends:state:mit Konto – auf allen Geräten"));
  // With the second argument held at true, the colour follows the first argument alone.
  EXPECT_TRUE(pieces::friends_status(true, true).first_colour);
  EXPECT_FALSE(pieces::friends_status(false, true).first_colour);
}

TEST(FriendRows, InfoLinesHoverListsAndCutMessages) {
  using friends::Friend;
  // One friend and the card expected for it. The label falls back from the cleaned name to the
  // @handle and then to the grouped number. Three devices give "+2 PC" and a hover text with a
  // line for each, whereas a single device gives neither. Digits are grouped from the right, so
  // 5550001110 reads "5 550 001 110".
  struct Case {
    Friend f;
    std::string label, info, hover;
    bool can_connect;
  } cases[] = {
      {{.vnid = "123456789", .name = "Ana", .online = true}, "Ana", "123 456 789 · online", "", true},
      {{.vnid = "123456789", .name = "Ana"}, "Ana", "123 456 789 · noch nie", "", false},
      {{.name = "@rot", .handle = "rot"}, "@rot", std::string(i18n::tr_literal("kein Vantora-PC")), "", false},
      {{.vnid = "123456789", .handle = "rot"}, "@rot", "@rot · 123 456 789 · noch nie", "", false},
      {{.vnid = "123456789",
        .name = "Ana\u200f",
        .online = true,
        .geraete = {{.vnid = "123456789", .label = "Büro", .online = true},
                    {.vnid = "987654321", .label = "Lap\u202etop"},
                    {.vnid = "5550001110", .label = "Alt"}}},
       "Ana",
       "123 456 789 +2 PC · online",
       "123 456 789  Büro  (online)\n987 654 321  Laptop\n5 550 001 110  Alt",
       true},
      {{.vnid = "123456789", .geraete = {{.vnid = "123456789", .label = "Büro"}}}, "123 456 789",
       "123 456 789 · noch nie", "", false},
  };
  for (const auto& c : cases) {
    auto v = app_friends::friend_card_view(c.f);
    EXPECT_EQ(v.label, c.label) << c.info;
    EXPECT_EQ(v.info, c.info);
    EXPECT_EQ(v.hover, c.hover) << c.info;
    EXPECT_EQ(v.can_connect, c.can_connect) << c.info;
  }
  // Each "ä" takes two bytes in UTF-8, so this text has 90 characters but 180 bytes. It must pass
  // uncut, which shows that the limit counts characters.
  std::string ninety;
  for (int i = 0; i < 90; ++i) ninety += "ä";
  EXPECT_EQ(app_friends::short_message(ninety), ninety);
  // With 91 characters the first 89, or 178 bytes, are kept and the ellipsis becomes the 90th.
  // Cutting by characters also avoids splitting one in the middle.
  std::string cut = ninety.substr(0, 89 * 2) + "…";
  EXPECT_EQ(app_friends::short_message(ninety + "x"), cut);
  EXPECT_EQ(app_friends::short_message(""), "");
}

// Three friends take the three ways through the meeting button: Ana has a PC and gets the
// invitation through the relay, creation fails for Bo, and Cy has no PC, so the invitation is
// merely copied.
TEST_F(FriendsPage, AMeetingForAFriendIsMadeOnAWorkerAndShownOnTheMeetPage) {
  app_friends::MeetingServices ms;
  std::vector<std::string> titles;
  // The title is "Mit " plus the friend's label, so failing on "Mit Bo" hits that one friend.
  ms.create_meeting = [&](const std::string& title) -> Result<meet::MyMeeting> {
    titles.push_back(title);
    if (title == "Mit Bo") return base::fail("Relay sagt nein");
    meet::MyMeeting m;
    m.id = "4711";
    m.titel = title;
    m.passwort = "geheim";
    return m;
  };
  std::vector<std::string> remembered;
  ms.remember = [&](const meet::MyMeeting& m) { remembered.push_back(m.id); };
  ms.invitation_text = [](const meet::MyMeeting& m) { return "Einladung " + m.id; };
  ms.meeting_url = [](const meet::MyMeeting& m) { return "https://meet.test/?room=" + m.id + "&pass=" + m.passwort; };
  // These services hold references to titles and remembered, so they are replaced with empty ones
  // at the end of the test.
  app_friends::install_meeting_services(ms);
  store->book.freunde = {{.vnid = "123456789", .name = "Ana", .online = true},
                         {.name = "Bo", .handle = "bo"},
                         {.name = "Cy", .handle = "cy"}};

  ASSERT_TRUE(h.click("friend:meeting:123456789"));
  EXPECT_EQ(app->page, app_core::kPageFriends);  // nothing waits for the relay
  ASSERT_EQ(h.rec.workers.size(), 1u);
  // Runs the queued worker by hand, which lets the checks above see the page as it is before the
  // meeting exists.
  h.run_workers();
  h.frames(2);
  EXPECT_EQ(titles, std::vector<std::string>{"Mit Ana"});
  EXPECT_EQ(h.rec.clipboard.back(), "Einladung 4711");
  EXPECT_EQ(remembered, std::vector<std::string>{"4711"});
  EXPECT_EQ(app->friends.status, "Meeting angelegt - Einladung geht an Ana (Link zusätzlich kopiert).");
  EXPECT_EQ(app->page, app_core::kPageMeet);
  ASSERT_TRUE(app->meeting.info);  // what the Meet page shows
  EXPECT_EQ(app->meeting.info->id, "4711");
  EXPECT_EQ(app->meeting.info->passwort, "geheim");
  EXPECT_EQ(relay_calls.size(), 1u);  // the invitation goes out

  // The success moved the app to the Meet page, so the Friends page is brought back before the
  // next click. Friends without a number are named by their @handle in the items.
  app->page = app_core::kPageFriends;
  ASSERT_TRUE(h.click("friend:meeting:@bo"));
  h.run_workers();
  h.frames(2);
  EXPECT_EQ(app->friends.status, "Meeting geht nicht: Relay sagt nein");
  EXPECT_EQ(app->page, app_core::kPageFriends);

  ASSERT_TRUE(h.click("friend:meeting:@cy"));
  h.run_workers();
  h.frames(2);
  // Without a number there is nobody to send to: the reason is added in brackets, and the relay
  // call counted below is still the one made for Ana.
  EXPECT_EQ(app->friends.status, "Meeting angelegt, Einladung kopiert - schick sie Cy (z. B. per Chat). (" +
                                    std::string(i18n::tr_literal("Dieser Freund hat noch keinen Vantora-PC")) + ")");
  EXPECT_EQ(relay_calls.size(), 1u);
  app_friends::install_meeting_services({});
}

// A presence cycle against answers with extra and missing fields: the start page's
// recent card names a PC without a saved name as the relay knows it.
TEST(Presence, TheStartPageShowsWhatTheRelayKnowsAndKeepsItOnABadAnswer) {
  testsupport::EnvGuard insecure{"VN_ALLOW_INSECURE_RELAY"};
  setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
  // Guards body: poll_once blocks this thread until the server's callback, on another thread, has
  // answered from it.
  std::mutex mu;
  // Unknown fields such as "x" and "more" must be ignored, and the empty object for 333333333 is a
  // valid entry that says nothing about that PC.
  std::string body =
      "{\"ids\":{\"111111111\":{\"online\":true,\"name\":\"B\u00fcro\u202e-PC##1 %n\",\"seen\":3,\"x\":{\"y\":[1]}},"
      "\"222222222\":{\"online\":true,\"name\":\"Vom Relay\"},\"333333333\":{}},\"more\":[]}";
  testsupport::ScriptedHttp server{[&](const testsupport::SeenRequest&) {
    std::lock_guard lock(mu);
    return testsupport::ScriptedAnswer{200, body};
  }};
  uitest::Harness h;
  // Covers no saved name, a real one and a blank one; the blank one must be treated like none.
  h.partners = {{"111111111", ""}, {"222222222", "Kasse"}, {"333333333", " "}};
  auto& app = h.build();
  presence::OnlineWatch watch;
  watch.relay_url = server.relay_url();
  watch.set_ids({"111111111", "222222222", "333333333"});
  presence::PollDeps deps;
  ASSERT_TRUE(presence::poll_once(watch, deps));
  app_friends::merge_presence(*app.partners.presence, watch.copy_states());
  // The saved name "Kasse" wins over the relay's "Vom Relay". The third PC has a name from neither
  // side, so its grouped number is shown, without ":online".
  const char* shown[] = {"recent_label:111111111:Büro-PC##1 %n:online", "recent_label:222222222:Kasse:online",
                         "recent_label:333333333:333 333 333"};
  h.frames(2);
  for (const char* item : shown) EXPECT_TRUE(h.item(item)) << item;

  // In turn: no ids, a text where online needs a boolean, a negative time, and characters after
  // the closing brace.
  for (const char* bad : {"{\"more\":{}}", "{\"ids\":{\"111111111\":{\"online\":\"yes\"}}}",
                          "{\"ids\":{\"111111111\":{\"seen\":-1}}}", "{\"ids\":{}} trailing"}) {
    {
      // The lock ends with this block. Held across poll_once it would block the server's callback,
      // and the poll could not get its answer.
      std::lock_guard lock(mu);
      body = bad;
    }
    EXPECT_FALSE(presence::poll_once(watch, deps)) << bad;
    // Merging after each refused answer shows that the watch still holds the states of the good
    // one.
    app_friends::merge_presence(*app.partners.presence, watch.copy_states());
  }
  h.frames(2);
  for (const char* item : shown) EXPECT_TRUE(h.item(item)) << item;
}

// The store is attached after build(), so the hooks have to look it up when they are called and
// not keep what they saw at the start.
TEST(FriendsHooks, TheStartPageReadsTheStore) {
  uitest::Harness h;
  // The product's hooks, not the harness's fakes.
  auto real = app_core::Services::real();
  h.svc.friends_present = real.friends_present;
  h.svc.sorted_friends = real.sorted_friends;
  h.svc.incoming_requests = real.incoming_requests;
  h.svc.invitations = real.invitations;
  auto& app = h.build();
  auto store = std::make_shared<friends::Friends>();
  store->book.freunde = {{.vnid = "123456789", .name = "Ana", .online = true}};
  store->book.anfragen = {{.vnid = "555666777", .richtung = friends::Richtung::Eingehend}};
  app.friends.store = store;
  h.frames(2);
  EXPECT_TRUE(h.item("friends:pending"));
  EXPECT_TRUE(h.item("friend:123456789"));
  EXPECT_EQ(app.services().incoming_requests(app), 1u);
  EXPECT_EQ(app.services().invitations(app), 0u);
}

// Under English, tr_literal returning its argument means that the text has no translation. The
// lookup uses the exact German text, so a changed wording on the page has to be changed here and
// in the translations too.
TEST_F(FriendsPage, PageTextsAreTranslated) {
  const char* german[] = {"Eine Freundschaft gilt erst, wenn BEIDE zugestimmt haben. Danach genügt ein Klick.",
                          "Anfragen", "Deine Freunde", "Noch niemand. Schick oben eine Anfrage.",
                          "{} lädt dich in ein Meeting ein", "Beitreten", "{} möchte dein Freund sein",
                          "an {} – wartet auf Zustimmung", "kein Vantora-PC", "Meeting wird geöffnet.",
                          "Meeting geht nicht: {}",
                          "Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet.",
                          "Relay nicht erreicht", "mit Konto – auf allen Geräten", "ohne Konto – nur dieses Gerät",
                          "Vantora-Nummer oder @Name des Freundes", "Vantora-Nummer des Freundes", "Anfrage senden",
                          "Anfrage an {} unterwegs - sie gilt erst, wenn er zustimmt.", "Annehmen", "Ablehnen",
                          "Zurücknehmen", "Sofort verbinden – zulassen muss er es trotzdem",
                          "Meeting anlegen, Einladung an den Freund schicken und den Link in die Zwischenablage legen",
                          "Meeting angelegt - Einladung geht an {} (Link zusätzlich kopiert).",
                          "Meeting angelegt, Einladung kopiert - schick sie {} (z. B. per Chat).",
                          "Meeting angelegt, Einladung kopiert - schick sie {} (z. B. per Chat). ({})",
                          "{} ist jetzt dein Freund.", "Meeting-ID: {}", "Passwort: {}"};
  apptest::LanguageGuard en(i18n::kEnglish);
  for (const char* g : german) EXPECT_NE(i18n::tr_literal(g), g) << g;
}

}  // namespace
