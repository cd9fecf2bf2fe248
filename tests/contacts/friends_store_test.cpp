/*
 * Checks how the friends store is loaded, started, saved and trimmed, with real files in fresh
 * temporary folders. The start tests pass get_or_start a set of callbacks that count their calls,
 * which tells a first start from a later call that just returns the filled slot. Loading is
 * checked down to the file bytes, because it must leave both the cache and its backup as they
 * were. The remaining tests work in memory on request lists, the event list, invitations, labels
 * and the order of friends.
 */
#include "contacts/friends_store.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using friends::Buch;
using friends::Request;
using friends::Richtung;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("od-friends") {}
};

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string, so tests that care about the difference check
// fs::exists as well.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The vnid marks the book: after a load it tells whether the cache or the backup was used.
Buch book_with(const std::string& vnid) {
  Buch b;
  b.vnid = vnid;
  b.version = 1;
  b.freunde.push_back({.vnid = "123456789", .name = "Ana"});
  return b;
}

// Counts what get_or_start asks for. The callbacks keep a pointer to this object, so it has to
// outlive the calls that use its args. Its start_sync just counts, so no sync runs behind these
// tests.
struct Started {
  int starts = 0;
  int identity_calls = 0;
  friends::StartArgs args(const fs::path& dir, std::optional<std::string> token = std::nullopt) {
    friends::StartArgs a;
    a.config_dir = dir;
    a.relay = "wss://relay.test/vn/ws";
    a.session_token = std::move(token);
    a.identity = [this] {
      ++identity_calls;
      return std::string(64, 'a');
    };
    a.device_name = [] { return std::string("Werkbank"); };
    a.start_sync = [this](std::shared_ptr<friends::Friends>) { ++starts; };
    return a;
  }
};

TEST(FriendsStoreStart, CacheThenBackupThenEmptyAndFilesUntouched) {
  const std::string good_main = friends::cache_text(book_with("111111111"));
  const std::string good_backup = friends::cache_text(book_with("222222222"));
  // Five ways to be unreadable: cut off, a byte order mark in front, a stray byte behind, a key
  // given twice, and a friend without an ID. Each one has to reject the whole file, not just the
  // bad part.
  const std::string broken[] = {"{\"vnid\":", "\xEF\xBB\xBF" + good_main, good_main + "x",
                                "{\"vnid\":\"1\",\"vnid\":\"2\"}", "{\"freunde\":[{\"name\":\"ohne ID\"}]}"};
  struct Case {
    std::optional<std::string> main, backup;
    std::string want_vnid;
  };
  // Blank lines after the JSON are accepted, unlike the stray x above.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {good_main, good_backup, "111111111"},
      {std::nullopt, good_backup, "222222222"},
      {good_main + "\n  \n", std::nullopt, "111111111"},
  };
  // Each broken text runs twice: with a good backup, which then wins, and with itself as the
  // backup, which leaves the empty book.
  for (const auto& b : broken) {
    cases.push_back({b, good_backup, "222222222"});
    cases.push_back({b, b, ""});
  }
  for (const auto& c : cases) {
    TempDir dir;
    if (c.main) write(dir.path / "freunde.json", *c.main);
    if (c.backup) write(dir.path / "freunde.bak.json", *c.backup);
    Started s;
    std::shared_ptr<friends::Friends> slot;
    auto store = friends::get_or_start(slot, s.args(dir.path));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->book.vnid, c.want_vnid) << c.main.value_or("(none)");
    // A blank vnid alone would not prove much, since a half-read book could have one too; so the
    // whole book is compared.
    if (c.want_vnid.empty()) {
      EXPECT_EQ(store->book, Buch{});
    }
    EXPECT_EQ(store->relay, "wss://relay.test/vn/ws");
    EXPECT_EQ(store->identity, std::string(64, 'a'));
    EXPECT_EQ(store->device_name, "Werkbank");
    // Loading repairs nothing.
    EXPECT_EQ(fs::exists(dir.path / "freunde.json"), c.main.has_value());
    EXPECT_EQ(fs::exists(dir.path / "freunde.bak.json"), c.backup.has_value());
    if (c.main) {
      EXPECT_EQ(read(dir.path / "freunde.json"), *c.main);
    }
    if (c.backup) {
      EXPECT_EQ(read(dir.path / "freunde.bak.json"), *c.backup);
    }
  }
}

TEST(FriendsStoreStart, TokenWakeAndOneStartOnly) {
  struct Case {
    std::optional<std::string> token;
    std::string want;
    bool wake;
  };
  // Trimming takes Unicode spaces as well: U+00A0 and U+2003 go together with the tab and the
  // newline, which leaves tok-1 and raises wake. Two blanks trim to nothing and count like no
  // token, so wake stays down.
  const Case cases[] = {
      {std::nullopt, "", false},
      {std::string(" \t\u00A0tok-1\u2003\n"), "tok-1", true},
      {std::string("  "), "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path / "freunde.json", friends::cache_text(book_with("111111111")));
    Started s;
    std::shared_ptr<friends::Friends> slot;
    auto first = friends::get_or_start(slot, s.args(dir.path, c.token));
    EXPECT_EQ(first->token, c.want);
    EXPECT_EQ(first->wake->load(), c.wake);
    EXPECT_TRUE(first->started.load());
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(slot, first);

    // A later call reads no file, looks at no token and starts nothing.
    fs::remove(dir.path / "freunde.json");
    auto second = friends::get_or_start(slot, s.args(dir.path, std::string("other")));
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->book.vnid, "111111111");
    EXPECT_EQ(second->token, c.want);
    EXPECT_EQ(s.starts, 1);
    // The second call returned the slot without asking for the identity again.
    EXPECT_EQ(s.identity_calls, 1);
  }
}

TEST(FriendsStoreStart, DefaultStarterRunsTheRegisteredBodyOnce) {
  TempDir dir;
  std::atomic<int> runs{0};
  std::atomic<bool> got_store{false};
  // got_store is set before runs goes up, so once the wait below sees a run, the other flag is
  // valid too.
  friends::set_sync_body([&](std::shared_ptr<friends::Friends> s) {
    got_store = s != nullptr;
    ++runs;
  });
  Started s;
  auto args = s.args(dir.path);
  // Without a starter of its own, get_or_start uses the default one, which runs the body
  // registered above.
  args.start_sync = nullptr;
  std::shared_ptr<friends::Friends> slot;
  friends::get_or_start(slot, args);
  friends::get_or_start(slot, args);
  // Waits up to 1000 times 10 ms, ten seconds, and ends at the first run.
  for (int i = 0; i < 1000 && runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The body refers to this test's locals, so it has to be unregistered before they go away.
  friends::set_sync_body(nullptr);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(got_store.load());
}

TEST(FriendsCache, SaveKeepsTheBackupAndWritesInPlace) {
  TempDir dir;
  const fs::path sub = dir.path / "neu" / "conf";
  // Neither neu nor conf exists yet, so the save has to create both. With no earlier file there is
  // nothing to back up.
  friends::save_cache(sub, book_with("111111111"));
  EXPECT_EQ(read(sub / "freunde.json"), friends::cache_text(book_with("111111111")));
  EXPECT_FALSE(fs::exists(sub / "freunde.bak.json"));
  EXPECT_FALSE(fs::exists(sub / "freunde.json.tmp"));

  // The rejected file moves to the backup, the good state replaces it.
  write(sub / "freunde.json", "kaputt");
  friends::save_cache(sub, book_with("222222222"));
  EXPECT_EQ(read(sub / "freunde.bak.json"), "kaputt");
  EXPECT_EQ(friends::load_cache(sub).vnid, "222222222");
}

TEST(FriendsStore, RequestCapKeepsTheNewestAndReceivedFirst) {
  // The number shows in the ID: req(7, ...) gets 100000007. wann is the time that decides which
  // request is oldest.
  auto req = [](int i, Richtung r, uint64_t wann) {
    return Request{.vnid = std::to_string(100000000 + i), .wann = wann, .richtung = r};
  };
  // 200 stays as it is.
  std::vector<Request> full;
  for (int i = 0; i < 200; ++i) full.push_back(req(i, i % 2 ? Richtung::Ausgehend : Richtung::Eingehend, 1000 - i));
  auto same = full;
  friends::cap_requests(same);
  EXPECT_EQ(same, full);

  // 150 received and 50 sent, then a new sent one: the oldest sent goes.
  std::vector<Request> list;
  for (int i = 0; i < 150; ++i) list.push_back(req(i, Richtung::Eingehend, 500 + i));
  // Times run from 750 down to 701, all newer than the received ones at 500 to 649. The sent
  // request 199 still goes first, so direction counts before age.
  for (int i = 150; i < 200; ++i) list.push_back(req(i, Richtung::Ausgehend, 900 - i));  // 199 is the oldest
  // Time 0 makes it the oldest of all, yet it stays because it is the last entry.
  list.push_back(req(999, Richtung::Ausgehend, 0));  // just added, with a clock set back
  friends::cap_requests(list);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.back().vnid, "100000999");
  // Entry 199 left the gap, so 198 keeps its place and the new request moves up to index 199.
  EXPECT_EQ(list[198].vnid, "100000198");
  for (const auto& r : list) EXPECT_NE(r.vnid, "100000199");

  // Only received requests besides the new one: the oldest received goes, order kept.
  std::vector<Request> in;
  // Number 7 gets time 1, below the new request's 50 and the others' 100 and up. The only sent
  // request is the new one, which is protected, so a received one has to go.
  for (int i = 0; i < 200; ++i) in.push_back(req(i, Richtung::Eingehend, i == 7 ? 1 : 100 + i));
  in.push_back(req(500, Richtung::Ausgehend, 50));
  friends::cap_requests(in);
  ASSERT_EQ(in.size(), 200u);
  EXPECT_EQ(in[6].vnid, "100000006");
  EXPECT_EQ(in[7].vnid, "100000008");
  EXPECT_EQ(in.back().vnid, "100000500");
}

TEST(FriendsStore, EventListHoldsAtMost21AndCopiesAreTakenUnderLock) {
  friends::EventList list;
  // The 22nd push drops the oldest event, text 0, so the first one popped is 1.
  for (int i = 0; i < 22; ++i) friends::push_event(list, {.kind = friends::FriendEvent::Kind::Removed, .text = std::to_string(i)});
  EXPECT_EQ(list.items.size(), 21u);
  auto first = friends::pop_event(list);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "1");

  friends::Friends f;
  f.book.anfragen = {{.vnid = "1", .richtung = Richtung::Ausgehend}, {.vnid = "2", .richtung = Richtung::Eingehend},
                     {.vnid = "3", .richtung = Richtung::Ausgehend}};
  auto out = f.outgoing_requests();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].vnid, "3");
  EXPECT_EQ(f.incoming_requests().size(), 1u);
  // Both entries with ID a go in one call, which leaves b and c in their order.
  f.invitation_list = {{.id = "a"}, {.id = "b"}, {.id = "a"}, {.id = "c"}};
  f.remove_invitation("a");
  ASSERT_EQ(f.invitations().size(), 2u);
  EXPECT_EQ(f.invitations()[1].id, "c");
}

}  // namespace

namespace {

TEST(FriendsStore, LabelsAndTheFriendOrder) {
  // A label is the name, else the handle with an @, else the ID in groups of three digits. A name
  // of blanks, U+00A0 included, counts as none, but a real name comes back with its outer blanks.
  EXPECT_EQ(friends::label(friends::Friend{.vnid = "123456789", .name = "   ", .handle = "rot"}), "@rot");
  EXPECT_EQ(friends::label(friends::Friend{.vnid = "123456789", .name = "\u00A0"}), "123 456 789");
  EXPECT_EQ(friends::label(friends::Friend{.vnid = "1", .name = " Ana "}), " Ana ");
  EXPECT_EQ(friends::label(friends::Request{.vnid = "", .handle = "x"}), "@x");
  // Lower case depends on more than the single letter: the sigma that ends a word becomes ς, and İ
  // becomes an i followed by a combining dot.
  EXPECT_EQ(friends::lower_case("ÄRGER ΣΑΣ İ"), "ärger σας i̇");

  friends::Friends f;
  auto named = [](std::string name, bool online) { return friends::Friend{.vnid = "1", .name = name, .online = online}; };
  f.book.freunde = {named("Birke", false), named("Ahorn", true), named("Zeder", true), named("ahorn", true),
                    named("Ärger", true),  named("Élodie", false), named("zoe", false), named("élodie", false)};
  std::vector<std::string> order;
  for (const auto& x : f.sorted_friends()) order.push_back(x.name);
  // Online friends come first, then the lower-cased names decide, so ahorn stands before Zeder.
  // There is no language-aware sorting: ä and é come after z, which puts Ärger behind Zeder and
  // Élodie behind zoe.
  EXPECT_EQ(order, (std::vector<std::string>{"Ahorn", "ahorn", "Zeder", "Ärger", "Birke", "zoe", "Élodie", "élodie"}));
}

}  // namespace
