// The local halves of the contact actions, in their order of checks, and the
// relay call each one starts.
#include "contacts/friend_actions.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/friends_book.hpp"
#include "tests/support/env.hpp"

namespace {

using friends::ContactError;
using E = ContactError::Kind;
using friends::Richtung;

// start_worker only stores the body it is given, so no relay call runs and started.size() counts
// the calls an action would make. dir is declared before store because the store's initializer
// reads its path.
struct Actions : ::testing::Test {
  testsupport::TempDir dir{"od-actions"};
  std::shared_ptr<friends::Friends> store = [this] {
    auto s = std::make_shared<friends::Friends>();
    s->config_dir = dir.path;
    s->device_name = "Büro\u202e-PC";
    s->start_worker = [this](std::function<void()> body) { started.push_back(std::move(body)); };
    s->book.vnid = "111222333";
    // This friend is known by two IDs, the own one and that of the PC, 5550001110; the tests use
    // the second to check that PCs are matched too.
    s->book.freunde = {{.vnid = "123456789", .name = "Ana", .geraete = {{.vnid = "5550001110"}}}};
    s->book.blockiert = {{.vnid = "666777888"}, {.handle = "troll"}};
    s->book.anfragen = {{.vnid = "444555666", .name = "Bo", .richtung = Richtung::Ausgehend},
                        {.vnid = "777888999", .name = "Cy", .wann = 5, .richtung = Richtung::Eingehend,
                         .nachricht = "Hallo", .person = "p-cy"}};
    return s;
  }();
  std::vector<std::function<void()>> started;

  // Returns a copy taken under the lock, so a test can compare it or pass one of its entries to an
  // action without holding book_mu.
  friends::Buch book() {
    std::lock_guard lock(store->book_mu);
    return store->book;
  }
  bool saved() { return std::filesystem::exists(dir.path / "freunde.json"); }
};

TEST_F(Actions, SendingARequestChecksInOrderAndChangesNothingOnARefusal) {
  const auto before = book();
  // No token is set yet, so @mika and k:abc stop at NeedsSignIn, while digits are checked against
  // the book. 555 000 1110 is a friend's PC and counts as being friends already.
  struct Case {
    std::string input;
    E error;
  } cases[] = {
      {"12345678", E::InvalidId},     {"Anna", E::InvalidId},       {"111 222 333", E::OwnId},
      {"123456789", E::AlreadyFriends}, {"555 000 1110", E::AlreadyFriends}, {"666777888", E::Blocked},
      {"444-555-666", E::RequestPending}, {"@mika", E::NeedsSignIn}, {"k:abc", E::NeedsSignIn},
  };
  for (const auto& c : cases) {
    auto r = friends::send_request(*store, c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind, c.error) << c.input;
  }
  // A refusal must come before any change: the book still equals its copy, no file is written and
  // no worker starts.
  EXPECT_EQ(book(), before);
  EXPECT_FALSE(saved());
  EXPECT_TRUE(started.empty());

  // Signed in, a blocked handle is refused and a new one recorded.
  store->token = "tok";
  EXPECT_EQ(friends::send_request(*store, "@Troll").error().kind, E::Blocked);
  auto sent = friends::send_request(*store, " @Mika ");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "@mika");
  auto b = book();
  ASSERT_EQ(b.anfragen.size(), 3u);
  EXPECT_EQ(b.anfragen.back().handle, "mika");
  EXPECT_EQ(b.anfragen.back().vnid, "");
  EXPECT_EQ(b.anfragen.back().name, "Büro-PC");  // the cleaned device name
  EXPECT_EQ(b.anfragen.back().richtung, Richtung::Ausgehend);
  EXPECT_EQ(b.version, 1u);
  EXPECT_TRUE(saved());
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Actions, AskingSomeoneWhoAskedFirstMakesAFriendAtOnce) {
  auto r = friends::send_request(*store, "777 888 999");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "777 888 999");
  // The incoming request from 777888999 is used up, so the requests go from two to one, and the
  // new friend takes over the person stored in it.
  auto b = book();
  ASSERT_EQ(b.freunde.size(), 2u);
  EXPECT_EQ(b.freunde[1].vnid, "777888999");
  EXPECT_EQ(b.freunde[1].person, "p-cy");
  EXPECT_EQ(b.anfragen.size(), 1u);
  EXPECT_EQ(started.size(), 1u);  // the request still goes to the relay
}

TEST_F(Actions, AcceptingDecliningAndRemoving) {
  // A request from someone who is a friend already returns the friend and stays.
  {
    std::lock_guard lock(store->book_mu);
    // The list now holds Bo outgoing, Cy incoming, Ana incoming and Cy outgoing. Index 1 below is
    // therefore Cy's incoming request, and accepting it must drop index 3 as well, which leaves
    // two.
    store->book.anfragen.push_back({.vnid = "123456789", .richtung = Richtung::Eingehend});
    store->book.anfragen.push_back({.vnid = "777888999", .richtung = Richtung::Ausgehend});
  }
  auto same = friends::accept(*store, {.vnid = "123456789", .name = "Ana", .richtung = Richtung::Eingehend});
  ASSERT_TRUE(same);
  EXPECT_EQ(book().anfragen.size(), 4u);
  // Both directions for the key go.
  ASSERT_TRUE(friends::accept(*store, book().anfragen[1]));
  EXPECT_EQ(book().anfragen.size(), 2u);
  EXPECT_EQ(book().freunde.back().vnid, "777888999");
  EXPECT_EQ(book().freunde.back().gesehen, 0u);

  EXPECT_EQ(friends::accept(*store, {.vnid = "999999999"}).error().kind, E::NoRequest);
  EXPECT_EQ(friends::decline_request(*store, "999999999").error().kind, E::NoRequest);
  // The key alone decides here: this request is an outgoing one and is dropped too.
  ASSERT_TRUE(friends::decline_request(*store, "444555666"));
  EXPECT_EQ(book().anfragen.size(), 1u);

  // Removing by one of the friend's PCs.
  ASSERT_TRUE(friends::remove(*store, {.vnid = "5550001110"}));
  EXPECT_EQ(book().freunde.size(), 1u);
  EXPECT_EQ(friends::remove(*store, {.vnid = "5550001110"}).error().kind, E::NotAFriend);
  // The accept for an existing friend is one of the two, although it changed no entry; the refused
  // calls add nothing.
  EXPECT_EQ(started.size(), 4u);  // two accepts, a decline, a removal
}

TEST_F(Actions, AcceptingAtTheFriendLimitCutsTheNewFriendAwayButDropsTheRequest) {
  {
    std::lock_guard lock(store->book_mu);
    // resize keeps the friend at index 0, and the loop gives the added entries distinct IDs from
    // 200000001 on. With the list full, accept still succeeds and uses up the request, but its
    // length must not pass kMaxFriends.
    store->book.freunde.resize(friends::kMaxFriends);
    for (size_t i = 1; i < friends::kMaxFriends; ++i) store->book.freunde[i].vnid = std::to_string(200000000 + i);
  }
  ASSERT_TRUE(friends::accept(*store, book().anfragen[1]));
  EXPECT_EQ(book().freunde.size(), friends::kMaxFriends);
  EXPECT_FALSE(friends::find_friend(book().freunde, "777888999"));
  EXPECT_EQ(book().anfragen.size(), 1u);
}

TEST_F(Actions, InvitationsGoToTheBestPcAndNeverCarryAKey) {
  // With an empty vnid the address has to come from the PC list. An offline PC is enough: the
  // second call has none online and still starts a worker.
  friends::Friend f{.vnid = "",
                    .name = "Ana",
                    .geraete = {{.vnid = "123456789", .online = false}, {.vnid = "12 3456 7890", .online = true}}};
  ASSERT_TRUE(friends::invite_to_meeting(*store, f, "Mit Ana", "https://meet.test/?room=1"));
  f.geraete[1].online = false;
  ASSERT_TRUE(friends::invite_to_meeting(*store, f, "", "https://meet.test/"));
  EXPECT_EQ(started.size(), 2u);
  // Without a PC or an ID of nine or ten digits there is nowhere to send the invitation. The third
  // refusal comes from the #k= part of the link, and started stays at two for all three.
  EXPECT_EQ(friends::invite_to_meeting(*store, {.name = "Bo"}, "", "https://m/").error().kind, E::NoDevice);
  EXPECT_EQ(friends::invite_to_meeting(*store, {.vnid = "12345"}, "", "https://m/").error().kind, E::NoDevice);
  EXPECT_EQ(friends::invite_to_meeting(*store, f, "", " https://m/?room=1#k=abc ").error().kind, E::KeyInLink);
  EXPECT_EQ(started.size(), 2u);
}

TEST(BookLabels, LabelForFindsFriendsByPcThenRequestsThenTheDisplayForm) {
  friends::Buch b;
  // A name of spaces counts as empty, so the label falls back to the handle: 5550001110 finds the
  // friend through the PC and gives @rot.
  b.freunde = {{.vnid = "123456789", .name = "  ", .handle = "rot", .geraete = {{.vnid = "5550001110"}}}};
  b.anfragen = {{.vnid = "444555666", .name = "Bo", .richtung = Richtung::Eingehend}};
  EXPECT_EQ(friends::label_for(b, "5550001110"), "@rot");
  EXPECT_EQ(friends::label_for(b, "@ROT"), "@rot");
  EXPECT_EQ(friends::label_for(b, "444 555 666"), "Bo");
  EXPECT_EQ(friends::label_for(b, "987654321"), "987 654 321");
  EXPECT_EQ(friends::label_for(b, "k:xyz"), "dieser Kontakt");
}

}  // namespace
