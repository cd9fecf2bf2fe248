// The friends sync loop on a fake clock and sleep against a scripted relay.
#include "contacts/friends_sync.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
using friends::FriendEvent;
using K = FriendEvent::Kind;
using nlohmann::json;
using testsupport::ScriptedAnswer;
using testsupport::SeenRequest;
namespace fs = std::filesystem;

// A whole number of seconds, since the loop's clock below cuts off the milliseconds.
constexpr int64_t kStart = 1'700'000'000'000;  // ms

// Time moves only when the loop sleeps, so many minutes of syncing pass without real waiting. The
// order of the members matters: the server's handler uses mu, the answers, the call times and ms,
// which are declared before it, and make_store reads the server's URL and the folder.
struct Sync : ::testing::Test {
  testing_relay::ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir dir{"od-sync"};
  std::mutex mu;
  std::string stand_body = R"({"ok":true})";
  ScriptedAnswer invitations{200, R"({"einladungen":[]})"};
  std::vector<int64_t> stand_at, invitations_at;  // fake ms of each call
  std::atomic<int64_t> ms{kStart};
  // A target ending in /stand gets the stand body with status 200; any other request counts as an
  // invitations call. The fake time of each is noted, which is how the tests see when a round ran.
  testsupport::ScriptedHttp server{[this](const SeenRequest& r) {
    std::lock_guard lock(mu);
    if (r.target.ends_with("/stand")) {
      stand_at.push_back(ms.load());
      return ScriptedAnswer{200, stand_body};
    }
    invitations_at.push_back(ms.load());
    return invitations;
  }};
  std::shared_ptr<friends::Friends> store = make_store();
  // Called from the fake sleep with the new time.
  std::function<void(int64_t)> on_sleep;

  std::shared_ptr<friends::Friends> make_store() {
    auto s = std::make_shared<friends::Friends>();
    s->relay = server.relay_url();
    s->identity = "secret-a";
    s->device_name = "PC A";
    s->config_dir = dir.path;
    return s;
  }
  // until_ms is a point on the fake clock, not a span. The loop's clock gives seconds, and -1 for
  // any time before 1970; plain division would turn -500 ms into 0.
  friends::SyncDeps deps(int64_t until_ms) {
    friends::SyncDeps d;
    d.now = [this] {
      int64_t t = ms.load();
      return t >= 0 ? t / 1000 : -1;
    };
    // The clock moves first, so on_sleep sees the time after the step.
    d.sleep = [this](std::chrono::milliseconds step) {
      ms += step.count();
      if (on_sleep) on_sleep(ms.load());
    };
    d.stop = [this, until_ms] { return ms.load() >= until_ms; };
    return d;
  }
  void run_for(int64_t span_ms) { friends::sync_loop(store, deps(ms.load() + span_ms)); }
  void set_stand(std::string body) {
    std::lock_guard lock(mu);
    stand_body = std::move(body);
  }
  void set_invitations(ScriptedAnswer a) {
    std::lock_guard lock(mu);
    invitations = std::move(a);
  }
  std::vector<int64_t> stands() {
    std::lock_guard lock(mu);
    return stand_at;
  }
  // Empties the queue, so the next call returns just what came in since.
  std::vector<FriendEvent> taken() {
    std::vector<FriendEvent> out;
    while (auto e = friends::pop_event(*store->events)) out.push_back(*e);
    return out;
  }
  // One round without the loop. With deps(0) stop reports true from the outset, and the round
  // still has to run to its end.
  void round() { friends::sync_round(*store, deps(0)); }
};

TEST_F(Sync, RoundsAtStartEveryTwentySecondsAndSoonAfterAWake) {
  // The comparison is exact: the loop's sleep steps have to land on 5000 ms, or the wake is never
  // raised.
  on_sleep = [this](int64_t t) {
    // Two raises before one check give one round.
    if (t == kStart + 5000) {
      store->wake->store(true);
      store->wake->store(true);
    }
  };
  run_for(45'000);
  // The twenty seconds count from the last round, so the wake at 5 s moves the next one to 25 s.
  // The one after that would be due at 45 s, where the run ends.
  EXPECT_EQ(stands(), (std::vector<int64_t>{kStart, kStart + 5000, kStart + 25'000}));
  EXPECT_TRUE(store->relay_reached.load());
  EXPECT_FALSE(store->busy.load());
}

TEST_F(Sync, AClockSetBackWaitsForLastSyncButAWakeStillWorks) {
  run_for(1000);
  ASSERT_EQ(stands().size(), 1u);
  // One hour back, so the last sync lies in the future and no round is due during the next 30
  // seconds.
  ms = kStart - 3'600'000;
  run_for(30'000);
  EXPECT_EQ(stands().size(), 1u);
  store->wake->store(true);
  run_for(1000);
  EXPECT_EQ(stands().size(), 2u);
  // Before 1970 only a wake runs a round.
  ms = -10'000'000;
  // The clock reads -1 for this whole run, from -10,000 s to -9,970 s.
  run_for(30'000);
  EXPECT_EQ(stands().size(), 2u);
}

TEST_F(Sync, UnknownInvitationsPauseTenMinutesWhileStandGoesOn) {
  set_invitations({404, R"({"error":"unbekannt"})"});
  store->invitation_list = {{.id = "old", .link = "https://m/"}};
  // The first invitations call comes at the start and the second after the 600 s pause; a third
  // would fall beyond the 700 s. Rounds every 20 s give about 35 stand calls, and the check leaves
  // room for one less.
  run_for(700'000);
  std::lock_guard lock(mu);
  ASSERT_EQ(invitations_at.size(), 2u);
  EXPECT_GE(invitations_at[1] - invitations_at[0], 600'000);
  EXPECT_GE(stand_at.size(), 34u);
  EXPECT_EQ(store->invitations().size(), 1u);  // kept as they were
}

TEST_F(Sync, MergeKeepsDigitsDropsEmptyContactsAndPutsReceivedRequestsFirst) {
  json in = json::array(), out = json::array();
  // The richtung values are swapped on purpose: the list a request stands in decides its
  // direction, not its own field. 300 received and 50 sent make 350, and the cap of 200 leaves
  // received ones up to 100000199.
  for (int i = 0; i < 300; ++i) in.push_back({{"vnid", std::to_string(100000000 + i)}, {"richtung", "ausgehend"}});
  for (int i = 0; i < 50; ++i) out.push_back({{"vnid", std::to_string(200000000 + i)}, {"richtung", "eingehend"}});
  // IDs are reduced to their digits. What has none left is dropped, as the device "PC ohne Nummer"
  // and the friend "keine Ziffer" are, but mika stays because of the handle. So three friends
  // become two and two devices become one.
  json stand = {{"vnid", "111 222 333"},
                {"konto", "anna"},
                {"freunde",
                 {{{"vnid", "123 456 789"},
                   {"name", "Ana"},
                   {"geraete", {{{"vnid", "PC ohne Nummer"}}, {{"vnid", "987-654-321"}, {"label", "Laptop"}}}}},
                  {{"vnid", "keine Ziffer"}},
                  {{"vnid", ""}, {"handle", "mika"}}}},
                {"eingehend", in},
                {"ausgehend", out}};
  set_stand(stand.dump());
  round();
  std::lock_guard lock(store->book_mu);
  const auto& b = store->book;
  EXPECT_EQ(b.vnid, "111222333");
  EXPECT_EQ(b.konto, "anna");
  EXPECT_EQ(b.version, 1u);
  ASSERT_EQ(b.freunde.size(), 2u);
  EXPECT_EQ(b.freunde[0].vnid, "123456789");
  ASSERT_EQ(b.freunde[0].geraete.size(), 1u);
  EXPECT_EQ(b.freunde[0].geraete[0].vnid, "987654321");
  EXPECT_EQ(b.freunde[1].handle, "mika");
  ASSERT_EQ(b.anfragen.size(), 200u);
  for (const auto& r : b.anfragen) EXPECT_EQ(r.richtung, friends::Richtung::Eingehend);
  EXPECT_EQ(b.anfragen.back().vnid, "100000199");
  // The book as the file holds it.
  auto file = base::read_file(dir.path / "freunde.json");
  ASSERT_TRUE(file);
  auto parsed = friends::parse_cache(*file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, b);
}

TEST_F(Sync, AnUnchangedAnswerWritesNoFileAndAnIdOnlyChangeStaysInMemory) {
  set_stand(R"({"vnid":"111222333","freunde":[{"vnid":"123456789","name":"Ana"}]})");
  round();
  const auto file = dir.path / "freunde.json";
  ASSERT_TRUE(fs::exists(file));
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  // An hour back, so that any write would show as a newer time, even on a file system with coarse
  // time stamps.
  fs::last_write_time(file, old_time);
  round();
  EXPECT_EQ(fs::last_write_time(file), old_time);
  EXPECT_FALSE(fs::exists(dir.path / "freunde.bak.json"));

  // Only the own ID differs from the last answer. The book in memory takes it, while the file
  // keeps the old one.
  set_stand(R"({"vnid":"444555666","freunde":[{"vnid":"123456789","name":"Ana"}]})");
  round();
  EXPECT_EQ(fs::last_write_time(file), old_time);
  std::lock_guard lock(store->book_mu);
  EXPECT_EQ(store->book.vnid, "444555666");
}

TEST_F(Sync, UnreadableStandAnswersChangeNothing) {
  set_stand(R"({"freunde":[{"vnid":"123456789","name":"Ana"}]})");
  round();
  const auto file = dir.path / "freunde.json";
  const std::string before = *base::read_file(file);
  // Takes out the events of the good round, so that each pass below finds just its own error.
  taken();
  set_invitations({200, R"({"einladungen":[{"id":"x","link":"https://m/"}]})"});
  // The relay now has an invitation to offer, and this count proves that the failed rounds did not
  // ask for it.
  const size_t asked = [&] {
    std::lock_guard lock(mu);
    return invitations_at.size();
  }();
  // Empty and non-JSON bodies count as unreadable, not as an empty list.
  for (std::string body : {"", "   ", "<html>", R"({"ok":true,"ok":true})", R"({"freunde":null})",
                           R"({"freunde":[{"name":"ohne ID"}]})", R"({"vnid":5})", R"({"eingehend":[{"vnid":"1"}]})",
                           R"({"freunde":[]} x)"}) {
    // One bad value rejects the whole answer: the book, the cache file and the backup stay as they
    // were, and the round reports a single error.
    set_stand(body);
    round();
    auto events = taken();
    ASSERT_EQ(events.size(), 1u) << body;
    EXPECT_EQ(events[0].kind, K::Error) << body;
    EXPECT_TRUE(events[0].text.starts_with("Antwort unverstaendlich: ")) << body << " -> " << events[0].text;
    EXPECT_FALSE(store->relay_reached.load());
    EXPECT_EQ(*base::read_file(file), before) << body;
    EXPECT_FALSE(fs::exists(dir.path / "freunde.bak.json")) << body;
    std::lock_guard lock(store->book_mu);
    ASSERT_EQ(store->book.freunde.size(), 1u) << body;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(invitations_at.size(), asked);  // no invitations call after a failed stand
  EXPECT_TRUE(store->invitations().empty());
}

TEST_F(Sync, InvitationsAreCutReportedOnceAndTheSeenSetIsRebuilt) {
  // Without a link nothing is stored or reported; a blank name shows the grouped ID.
  set_invitations({200, R"({"einladungen":[{"id":"nolink","vnid":"1"},
                                           {"id":"b0","vnid":"123456789","name":" ","titel":"T","link":"https://m/"}]})"});
  round();
  // A good round reports Refreshed first, then one Invited for each invitation not seen before.
  EXPECT_EQ(taken(), (std::vector<FriendEvent>{{K::Refreshed, "", "", 0, 0}, {K::Invited, "123 456 789", "T"}}));
  ASSERT_EQ(store->invitations().size(), 1u);

  json list = json::array();
  for (int i = 0; i < 60; ++i)
    list.push_back({{"id", "i" + std::to_string(i)}, {"vnid", "123456789"}, {"name", "Ana"},
                    {"titel", "T" + std::to_string(i)}, {"link", "https://meet.test/?room=" + std::to_string(i)}});
  set_invitations({200, json{{"einladungen", list}}.dump()});
  round();
  auto events = taken();
  // 50 reports; the event list keeps the newest 21 of them.
  ASSERT_EQ(events.size(), friends::kMaxEvents + 1);
  // The relay lists 60 and the round takes the first 50, i0 to i49. Of the 51 events T29 to T49
  // remain; Refreshed was pushed out with the older ones.
  EXPECT_EQ(events.back(), (FriendEvent{K::Invited, "Ana", "T49"}));
  auto stored = store->invitations();
  ASSERT_EQ(stored.size(), 50u);
  EXPECT_EQ(stored.front().id, "i0");
  EXPECT_EQ(stored.back().id, "i49");

  // Dismissed here but still listed by the relay: not reported again.
  store->remove_invitation("i0");
  round();
  // Just Refreshed: the seen set still knows i0 after the removal.
  EXPECT_EQ(taken().size(), 1u);
  EXPECT_EQ(store->invitations().size(), 50u);  // the list mirrors the answer

  // Fresh ids pass 500 in the seen set; it then holds the current list only.
  for (int r = 1; r <= 9; ++r) {
    json fresh = json::array();
    for (int i = 0; i < 50; ++i)
      fresh.push_back({{"id", "r" + std::to_string(r) + "-" + std::to_string(i)}, {"link", "https://m/"}});
    set_invitations({200, json{{"einladungen", fresh}}.dump()});
    round();
    EXPECT_EQ(taken().back().kind, K::Invited) << r;
  }
  {
    std::lock_guard lock(store->seen_mu);
    EXPECT_EQ(store->seen_invitations.size(), 50u);
  }
  set_invitations({200, json{{"einladungen", list}}.dump()});
  round();
  EXPECT_EQ(taken().back().kind, K::Invited);  // forgotten by the rebuild, so new again
}

TEST_F(Sync, AFailingRelayGivesAnErrorEveryRound) {
  std::string url;
  {
    // The server is gone when this scope ends, so its URL leads to a port where nothing answers.
    testsupport::ScriptedHttp gone{[](const SeenRequest&) { return ScriptedAnswer{}; }};
    url = gone.relay_url();
  }
  store->relay = url;
  // Rounds fall at 0, 20 and 40 s, so a failure does not change the interval, and the same error
  // is reported each time.
  run_for(41'000);
  auto events = taken();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, K::Error);
    EXPECT_TRUE(e.text.starts_with("Relay nicht erreichbar: ")) << e.text;
  }
  EXPECT_FALSE(store->relay_reached.load());
}

}  // namespace
