#include "ui/friends_page.hpp"

#include <gtest/gtest.h>

#include "tests/ui/mainwin_harness.hpp"

namespace {

using friends::FriendEvent;
using K = FriendEvent::Kind;

class FriendsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app_core::session_steps();
    app_core::session_steps() = {};
    app_core::session_steps().connect_to_id = [this](app_core::App&, const std::string& id) { connected.push_back(id); };
    app_meet::LinkServices links;
    links.meeting_web_base = [] { return std::string("https://meet.test"); };
    links.relay_base = [] { return std::string("https://relay.test"); };
    links.open_app_window = [this](const std::string& url) {
      opened.push_back(url);
      return app_meet::LaunchOutcome::Started;
    };
    links.dismiss = [this](friends::RelayContext, std::vector<std::string> ids) { dismissed.push_back(ids); };
    app_friends::install_link_services(links);
    app = &h.build();
    store = std::make_shared<friends::Friends>();
    app->friends_store = store;
    app->page = app_core::kPageFriends;
  }
  void TearDown() override {
    app_friends::install_link_services({});
    app_core::session_steps() = saved_;
  }

  uitest::Harness h;
  app_core::App* app = nullptr;
  std::shared_ptr<friends::Friends> store;
  std::vector<std::string> connected, opened;
  std::vector<std::vector<std::string>> dismissed;

 private:
  app_core::SessionSteps saved_;
};

TEST_F(FriendsPage, EmptyPageShowsHeadingInputAndEmptyTextButNoRequests) {
  h.frames(2);
  EXPECT_TRUE(h.item("friends:heading"));
  EXPECT_TRUE(h.item("friends:input"));
  EXPECT_TRUE(h.item("friends:empty"));
  EXPECT_FALSE(h.item("friends:requests"));
  EXPECT_FALSE(h.has_item_prefix("invitation:"));
}

TEST_F(FriendsPage, OnlySentRequestsStillShowTheRequestsSection) {
  store->book.anfragen = {{.vnid = "555666777", .richtung = friends::Richtung::Ausgehend}};
  h.frames(2);
  EXPECT_TRUE(h.item("friends:requests"));
  EXPECT_TRUE(h.item("friends:outgoing:555666777"));
}

TEST_F(FriendsPage, EventsWaitForThePageAndTheLastTextStays) {
  app->page = app_core::kPageHome;
  h.frames(1);
  for (auto e : {FriendEvent{K::RequestSent, "A"}, FriendEvent{K::Accepted, "B"}, FriendEvent{K::Removed, "C"},
                 FriendEvent{K::Refreshed}})
    friends::push_event(*store->events, e);
  h.frames(2);
  EXPECT_EQ(app->friends_notice, "");
  app->page = app_core::kPageFriends;
  h.frames(2);
  EXPECT_EQ(app->friends_notice, "C entfernt.");
  EXPECT_TRUE(h.item("friends:notice:C entfernt."));
}

TEST_F(FriendsPage, JoiningAnInvitationOpensTheLinkAndDropsTheCard) {
  store->invitation_list = {{.id = "a1", .vnid = "123456789", .titel = "Review", .link = "https://meet.test/?room=7&pass=x"}};
  ASSERT_TRUE(h.click("invitation:join:a1"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.test/?room=7&pass=x&app=1"});
  EXPECT_EQ(dismissed, (std::vector<std::vector<std::string>>{{"a1"}}));
  EXPECT_TRUE(store->invitations().empty());
  EXPECT_EQ(app->friends_notice, "Meeting wird geöffnet.");
  h.frames(1);
  EXPECT_FALSE(h.item("invitation:join:a1"));
}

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

TEST(FriendsHooks, TheStartPageReadsTheStore) {
  uitest::Harness h;
  h.svc.friends_present = nullptr;
  h.svc.sorted_friends = nullptr;
  h.svc.incoming_requests = nullptr;
  h.svc.invitations = nullptr;
  auto& app = h.build();
  auto store = std::make_shared<friends::Friends>();
  store->book.freunde = {{.vnid = "123456789", .name = "Ana", .online = true}};
  store->book.anfragen = {{.vnid = "555666777", .richtung = friends::Richtung::Eingehend}};
  app.friends_store = store;
  h.frames(2);
  EXPECT_TRUE(h.item("friends:pending"));
  EXPECT_TRUE(h.item("friend:123456789"));
  EXPECT_EQ(app.services().incoming_requests(), 1u);
  EXPECT_EQ(app.services().invitations(), 0u);
}

TEST_F(FriendsPage, PageTextsAreTranslated) {
  const char* german[] = {"Eine Freundschaft gilt erst, wenn BEIDE zugestimmt haben. Danach genügt ein Klick.",
                          "Anfragen", "Deine Freunde", "Noch niemand. Schick oben eine Anfrage.",
                          "{} lädt dich in ein Meeting ein", "Beitreten", "{} möchte dein Freund sein",
                          "an {} – wartet auf Zustimmung", "kein Vantora-PC", "Meeting wird geöffnet.",
                          "Meeting geht nicht: {}",
                          "Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet."};
  apptest::LanguageGuard en(i18n::kEnglish);
  for (const char* g : german) EXPECT_NE(i18n::tr_literal(g), g) << g;
}

}  // namespace
