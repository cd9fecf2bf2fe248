/*
 * Covers the way from a worker's event to the notice on screen, and from an invitation to an open
 * meeting. Events are pushed into a list, drained in order and turned into a text that replaces
 * the notice. For a link, open_meeting_link checks it against the meeting and relay bases, adds
 * the app parameter and starts the browser through the services it is given; then it drops the
 * invitation and dismisses it. The tests put recorders in place of these services, so they need no
 * browser or relay.
 */
#include "contacts/friend_notices.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"

namespace {

using friends::FriendEvent;
using K = FriendEvent::Kind;

// Switches the process-wide language for one scope. The destructor sets 0 and not the language
// found before, so one guard inside another would end the outer one's effect early.
struct Lang {
  explicit Lang(uint8_t l) { i18n::set_language(l); }
  ~Lang() { i18n::set_language(0); }
};

TEST(FriendNotices, EveryEventTextInBothLanguages) {
  struct Case {
    FriendEvent e;
    const char* de;
    const char* en;
  };
  // An invitation whose title is blank after cleaning gets the sentence without a title. Error
  // texts pass through unchanged in both languages.
  const Case cases[] = {
      {{K::RequestSent, "Ana"}, "Anfrage an Ana ist raus.", "Request to Ana sent."},
      {{K::RequestMatched, "Ana"}, "Ana hatte dich auch gefragt - ihr seid jetzt Freunde.", "Ana had asked you too - you are friends now."},
      {{K::Accepted, "Ana"}, "Ana ist jetzt dein Freund.", "Ana is now your friend."},
      {{K::Declined, "Ana"}, "Anfrage von Ana abgelehnt.", "Request from Ana declined."},
      {{K::Removed, "@rot"}, "@rot entfernt.", "@rot removed."},
      {{K::InvitationDelivered, "Ana"}, "Einladung ist bei Ana angekommen (Link liegt zusätzlich in der Zwischenablage).",
       "Invitation delivered to Ana (the link is also on the clipboard)."},
      {{K::InvitationUndeliverable, "Ana"},
       "Der Relay kann noch keine Einladungen zustellen – der Link liegt in der Zwischenablage, schick ihn Ana (z. B. per Chat).",
       "The relay cannot deliver invitations yet - the link is on the clipboard, send it to Ana (e.g. by chat)."},
      // Names and titles pass the cleaning rule for texts about other people, which also trims.
      {{K::Invited, "Ana", " Review "}, "Ana lädt dich ein: Review", "Ana invites you: Review"},
      {{K::Invited, "A\u202ena\x1b", "Re\u200bview\n"}, "Ana lädt dich ein: Review", "Ana invites you: Review"},
      {{K::Removed, "Mi\u2066ka\x07 ##%n"}, "Mika ##%n entfernt.", "Mika ##%n removed."},
      {{K::Invited, "123 456 789", "   "}, "123 456 789 lädt dich in ein Meeting ein.", "123 456 789 invites you to a meeting."},
      {{K::Error, "Relay nicht erreichbar: x"}, "Relay nicht erreichbar: x", "Relay nicht erreichbar: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friends::notice_text(c.e), c.de);
    Lang en(1);
    EXPECT_EQ(friends::notice_text(c.e), c.en);
  }
  EXPECT_FALSE(friends::notice_text({K::Refreshed}));
}

TEST(FriendNotices, DrainKeepsTheLastTextAndRefreshLeavesIt) {
  friends::EventList list;
  std::string notice = "alt";
  friends::drain_events(list, notice);
  EXPECT_EQ(notice, "alt");
  for (auto e : {FriendEvent{K::RequestSent, "A"}, FriendEvent{K::Accepted, "B"}, FriendEvent{K::Removed, "C"}})
    friends::push_event(list, e);
  friends::drain_events(list, notice);
  EXPECT_EQ(notice, "C entfernt.");
  // Refreshed comes last but has no text, so the line for D stays; the list is emptied all the
  // same.
  friends::push_event(list, {K::Accepted, "D"});
  friends::push_event(list, {K::Refreshed});
  friends::drain_events(list, notice);
  EXPECT_EQ(notice, "D ist jetzt dein Freund.");
  EXPECT_TRUE(list.items.empty());
}

TEST(MeetingLinks, UnderBaseAndAppMode) {
  struct Case {
    const char* url;
    const char* base;
    bool under;
  };
  // Starting with the base is not enough. After it must come the end, a slash or a question mark:
  // .evil would continue the host name, and @evil would turn m.test into the user part of another
  // host. A slash at the end of either side makes no difference.
  const Case cases[] = {
      {"https://m.test", "https://m.test/", true},      {"https://m.test/", "https://m.test", true},
      {"https://m.test/?room=1", "https://m.test", true}, {"https://m.test?room=1", "https://m.test", true},
      {"https://m.test.evil/x", "https://m.test", false}, {"https://m.test@evil/x", "https://m.test", false},
      {"https://m.tes", "https://m.test", false},         {"http://m.test/x", "https://m.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::is_under_base(c.url, c.base), c.under) << c.url << " / " << c.base;

  // The parameter is joined with & where the link has a query already, and with ? where it has
  // none.
  EXPECT_EQ(app_meet::app_mode_url("https://m.test/?room=1&pass=2"), "https://m.test/?room=1&pass=2&app=1");
  EXPECT_EQ(app_meet::app_mode_url("https://m.test/r/1"), "https://m.test/r/1?app=1");
  EXPECT_EQ(app_meet::app_mode_url("https://m.test/?xapp=0"), "https://m.test/?xapp=0");

  // Spaces, quotes, control characters, line separators and broken UTF-8 are refused, and so are
  // other schemes and an empty host.
  for (const char* bad : {"https://m.test/?a=1 b", "https://m.test/?a=\"x", "https://m.test/?a='x", "https://m.test/\x01",
                          "https://m.test/\t", "javascript:alert(1)", "file:///etc/passwd", "https:///x", "https://",
                          "https://m.test/\xC2\x85", "https://m.test/\xE2\x80\xA8", "https://m.test/\xFF"})
    EXPECT_FALSE(app_meet::is_plain_web_link(bad)) << bad;
  // Shell characters such as ; and | and $ pass this check, so whatever starts the browser must
  // not hand the link to a shell.
  for (const char* good : {"https://m.test/?room=1&pass=2;x|y^%25$(z)", "http://127.0.0.1:8080/?room=1", "https://m.test/ä"})
    EXPECT_TRUE(app_meet::is_plain_web_link(good)) << good;
}

// The services hold a pointer to this object, so it must outlive the call that uses them. outcome
// sets what the browser start reports, and opened records the link even when that is Failed.
struct Fixture {
  friends::Friends store;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> dismissed;
  app_meet::LaunchOutcome outcome = app_meet::LaunchOutcome::Started;
  app_meet::LinkServices services() {
    return {
        [] { return std::string("https://meet.test"); },
        [] { return std::string("https://relay.test/"); },
        [this](const std::string& url) {
          opened.push_back(url);
          return outcome;
        },
        [this](friends::RelayContext ctx, std::vector<std::string> ids) {
          EXPECT_EQ(ctx.token, "tok");
          dismissed.push_back(ids);
        },
    };
  }
  Fixture() {
    store.token = "tok";
    // The ID a is there twice, so one join has to drop both entries and leave only b, while
    // dismiss gets the ID once.
    store.invitation_list = {{.id = "a", .link = "x"}, {.id = "b"}, {.id = "a"}};
  }
};

TEST(MeetingLinks, JoinOpensDismissesAndKeepsOrder) {
  Fixture f;
  std::string notice = "alt";
  // The link passed in is the one opened, not the x stored with the invitation.
  app_meet::open_meeting_link(f.store, {"a", "https://meet.test/?room=1&pass=2", true}, notice, f.services());
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://meet.test/?room=1&pass=2&app=1"});
  EXPECT_EQ(notice, "Meeting wird geöffnet.");
  ASSERT_EQ(f.store.invitations().size(), 1u);
  EXPECT_EQ(f.store.invitations()[0].id, "b");
  EXPECT_EQ(f.dismissed, (std::vector<std::vector<std::string>>{{"a"}}));

  // Under the relay base as well.
  app_meet::open_meeting_link(f.store, {"b", "https://relay.test/m?room=3", true}, notice, f.services());
  EXPECT_EQ(f.opened.back(), "https://relay.test/m?room=3&app=1");
}

TEST(MeetingLinks, ForeignOrUnsafeLinksAreNotOpenedButDismissed) {
  // Each link fails for its own reason: another host, spaces, quotes, and a host that only begins
  // like the base. A refusal still uses up the invitation, so the list goes from three entries to
  // one.
  for (const char* link : {"https://evil.test/?room=1", "https://meet.test/?room=1 & touch /tmp/x",
                           "https://meet.test/?room=\"1\"", "https://meet.test.evil/"}) {
    Fixture f;
    std::string notice;
    app_meet::open_meeting_link(f.store, {"a", link, true}, notice, f.services());
    EXPECT_TRUE(f.opened.empty()) << link;
    EXPECT_EQ(notice, "Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet.");
    EXPECT_EQ(f.store.invitations().size(), 1u);
    EXPECT_EQ(f.dismissed.size(), 1u);
  }
}

TEST(MeetingLinks, NoBrowserKeepsTheInvitationAndDismissLeavesTheNotice) {
  Fixture f;
  f.outcome = app_meet::LaunchOutcome::Failed;
  std::string notice;
  app_meet::open_meeting_link(f.store, {"a", "https://meet.test/?room=1", true}, notice, f.services());
  EXPECT_EQ(notice, "Meeting geht nicht: Kein Browser gefunden");
  // After a failed start the invitation stays, and the relay is not told, so joining can be tried
  // again.
  EXPECT_EQ(f.store.invitations().size(), 3u);
  EXPECT_TRUE(f.dismissed.empty());
  {
    Lang en(1);
    app_meet::open_meeting_link(f.store, {"a", "https://meet.test/?room=1", true}, notice, f.services());
    EXPECT_EQ(notice, "Meeting failed: Kein Browser gefunden");
  }

  notice = "bleibt";
  // With false nothing is opened and the notice is left alone, but the invitation is dropped and
  // dismissed as after a join.
  app_meet::open_meeting_link(f.store, {"a", "https://meet.test/?room=1", false}, notice, f.services());
  EXPECT_EQ(notice, "bleibt");
  EXPECT_EQ(f.store.invitations().size(), 1u);
  EXPECT_EQ(f.dismissed.size(), 1u);
  // Both come from the failed attempts; the dismissal added none.
  EXPECT_EQ(f.opened.size(), 2u);
}

}  // namespace
