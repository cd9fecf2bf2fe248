// The TeamViewer list's account copy: two config folders standing for two PCs of
// one account against a real od-relay, the relay's checks of what it is sent, and
// the answers a real relay never gives from a scripted server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "relay/teamviewer_api.hpp"
#include "tests/contacts/partners_env.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

namespace fs = std::filesystem;
using teamviewer::Entry;
using teamviewer::TeamViewerPanel;
using testing_relay::ScopedEnv;

// Drives the account copy of the TeamViewer list from the panel through a relay and back. An
// exchange sends the panel's entries as a POST, the relay merges them by ID and change time, and
// its answer becomes both the panel's list and the list file in the folder named by VN_CONFIG. The
// fixture tests do this with a running relay process, the next group calls the relay's request
// handler directly on a database file, and the last one feeds prepared answers to the client. The
// busy and account_synced flags decide whether an exchange starts, so tests that need one clear
// them first.
Entry entry(std::string id, std::string name, uint64_t at, bool deleted = false) {
  Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.at = at;
  e.deleted = deleted;
  return e;
}

// Runs the exchange on this thread, as the page would start it, and applies the outcome.
void exchange(TeamViewerPanel& panel, const std::string& relay, const std::optional<std::string>& token) {
  // start_account_exchange does nothing while this flag is set, and an earlier exchange may have
  // set it, so without the reset a second call would silently test nothing.
  panel.account_synced = false;
  // The last argument decides where the work runs. Calling the body in place means the outcome is
  // already waiting when this returns, so no test needs to poll for it.
  teamviewer::start_account_exchange(panel, relay, token, [](std::function<void()> body) { body(); });
  // The task has to release busy before its outcome is applied; a flag left set would block the
  // next exchange on the same panel.
  EXPECT_FALSE(panel.busy->load());
  teamviewer::apply_waiting_result(panel);
}

// Returns a pointer into the panel's own entries, or null when the ID is absent. An exchange
// replaces those entries, so look the ID up again afterwards instead of keeping the pointer.
const Entry* find(const TeamViewerPanel& p, std::string_view id) {
  for (const Entry& e : p.entries)
    if (e.id == id) return &e;
  return nullptr;
}

// The member order matters: the certificates are written below the temporary root, SSL_CERT_FILE
// then makes the client trust that authority, and the relay starts last because it needs the
// certificate files. Destruction runs in reverse, so the relay goes before the files it was
// started with. Its two tokens belong to different users, which lets a test check that lists are
// kept apart.
class TeamViewerAccount : public ::testing::Test {
 protected:
  testsupport::PartnersEnv env;
  testing_relay::TestCa ca{env.root.path};
  ScopedEnv trust{"SSL_CERT_FILE", ca.ca_cert.c_str()};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "anna:tok-a", "--token", "ben:tok-b"}};
  fs::path pc_a = env.root.path / "pc-a", pc_b = env.root.path / "pc-b";

  // The config folder of one PC for what follows.
  void on(const fs::path& pc) {
    fs::create_directories(pc);
    // The setting is process-wide and holds until the next call, so each switch of PC must come
    // before the exchange it is meant for. Otherwise one panel's list would be saved in the other
    // PC's folder.
    setenv("VN_CONFIG", pc.c_str(), 1);
  }
};

TEST_F(TeamViewerAccount, TwoPcsOfOneAccountMeetByChangeTime) {
  TeamViewerPanel a, b;
  on(pc_a);
  // The three entries share time 10, so each later step decides by raising the time of just one.
  // The third ID keeps its leading r to show that the exchange does not rewrite spellings.
  a.entries = {entry("123456789", "Praxis", 10), entry("234567890", "Büro", 10), entry("r345678901", "Lager", 10)};
  exchange(a, relay.ws_url(), "tok-a");
  EXPECT_EQ(a.message, "");
  ASSERT_EQ(a.entries.size(), 3u);

  on(pc_b);
  // B sends an empty list here, which must not be read as a wish to delete: it receives all three
  // entries.
  exchange(b, relay.ws_url(), "tok-a");
  ASSERT_EQ(b.entries.size(), 3u) << "the second PC gets the account's list";
  EXPECT_EQ(b.entries[2].id, "r345678901") << "IDs are stored as received";
  // Applying the outcome also writes the file, so memory and disk must agree after an exchange.
  EXPECT_EQ(teamviewer::load_list_from(pc_b / "teamviewer.json").entries, b.entries);

  // Removed on A; B still holds the older live copy.
  on(pc_a);
  // A removal is sent as an entry with deleted set and a newer time. Dropping the entry from the
  // vector would not work, because the account's live copy would simply come back.
  a.entries[0] = entry("123456789", "Praxis", 20, true);
  exchange(a, relay.ws_url(), "tok-a");
  on(pc_b);
  // B sends the live copy with time 10 while the account holds the tombstone with time 20, so 20
  // wins and B learns of the removal.
  exchange(b, relay.ws_url(), "tok-a");
  ASSERT_TRUE(find(b, "123456789"));
  EXPECT_TRUE(find(b, "123456789")->deleted) << "the tombstone survives the older live copy";
  on(pc_a);
  exchange(a, relay.ws_url(), "tok-a");
  EXPECT_TRUE(find(a, "123456789")->deleted);

  // A newer change on B wins on A.
  on(pc_b);
  *const_cast<Entry*>(find(b, "234567890")) = entry("234567890", "Büro neu", 30);
  exchange(b, relay.ws_url(), "tok-a");
  on(pc_a);
  exchange(a, relay.ws_url(), "tok-a");
  EXPECT_EQ(find(a, "234567890")->name, "Büro neu");
  EXPECT_EQ(find(a, "234567890")->at, 30u);

  // Equal times: the account's copy wins, and what A sent does not replace it.
  on(pc_b);
  *const_cast<Entry*>(find(b, "r345678901")) = entry("r345678901", "Lager B", 40);
  // B's version reaches the account first with time 40. A then sends a different name, also with
  // time 40, and the tie goes to what is stored, so A ends up with "Lager B".
  exchange(b, relay.ws_url(), "tok-a");
  on(pc_a);
  *const_cast<Entry*>(find(a, "r345678901")) = entry("r345678901", "Lager A", 40);
  exchange(a, relay.ws_url(), "tok-a");
  EXPECT_EQ(find(a, "r345678901")->name, "Lager B");
  EXPECT_EQ(teamviewer::load_list_from(pc_a / "teamviewer.json").entries, a.entries);

  // Another account of the same relay sees none of it.
  TeamViewerPanel other;
  on(env.root.path / "pc-c");
  exchange(other, relay.ws_url(), "tok-b");
  EXPECT_TRUE(other.entries.empty());
}

TEST_F(TeamViewerAccount, WithoutASessionTheListStaysLocal) {
  on(pc_a);
  TeamViewerPanel p;
  p.entries = {entry("123456789", "Praxis", 10)};
  bool started = false;
  // Having no token counts as done rather than as an error: the flag is set without a message, so
  // the page does not try again on each frame. The runner only records that it was called.
  teamviewer::start_account_exchange(p, relay.ws_url(), std::nullopt, [&](std::function<void()>) { started = true; });
  EXPECT_FALSE(started);
  EXPECT_TRUE(p.account_synced);
  EXPECT_EQ(p.message, "");
  // Already synced, or a task running: nothing starts.
  teamviewer::start_account_exchange(p, relay.ws_url(), "tok-a", [&](std::function<void()>) { started = true; });
  EXPECT_FALSE(started);
  p.account_synced = false;
  // With account_synced cleared above, busy is the only thing left that can stop the start.
  p.busy->store(true);
  teamviewer::start_account_exchange(p, relay.ws_url(), "tok-a", [&](std::function<void()>) { started = true; });
  EXPECT_FALSE(started);
  p.busy->store(false);

  // The relay does not know this token, so the exchange runs and fails. The user gets a message
  // and the local entry stays.
  exchange(p, relay.ws_url(), "not-a-token");
  EXPECT_EQ(p.message, "Nicht angemeldet - die Liste bleibt nur auf diesem PC.");
  ASSERT_EQ(p.entries.size(), 1u);
}

TEST(TeamViewerAccountRelay, RefusesWhatItCannotStoreAndKeepsTheList) {
  testsupport::TempDir dir{"od-tv-relay"};
  fs::path db = dir.path / "relay.db";
  relay::TokenLookup users = [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok") return std::string("anna");
    return std::nullopt;
  };
  auto post = [&](std::string body, std::string auth = "Bearer tok", std::string method = "POST") {
    return relay::handle_teamviewer_api({method, "/vn/account/teamviewer", auth, std::move(body)}, users, db);
  };
  auto good = post(R"({"entries":[{"id":"123456789","name":"Praxis","at":5}]})");
  ASSERT_EQ(good.status, 200u) << good.body;
  // Kept as the exact answer text, so the comparisons at the end would notice even a small change
  // to the stored list.
  const std::string stored = good.body;
  auto list = teamviewer::parse_list(stored);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  // The entry was sent without an online state, and it must come back as unknown, not as false.
  EXPECT_EQ(list->entries[0].online, std::nullopt);

  struct Case {
    const char* what;
    std::string body;
    unsigned status;
  } cases[] = {
      {"repeated key", R"({"entries":[{"id":"223456789","id":"323456789"}]})", 400},
      {"trailing text", R"({"entries":[]} x)", 400},
      {"negative time", R"({"entries":[{"id":"223456789","at":-1}]})", 400},
      {"fraction", R"({"entries":[{"id":"223456789","at":1.5}]})", 400},
      {"null name", R"({"entries":[{"id":"223456789","name":null}]})", 400},
      {"no id", R"({"entries":[{"name":"x"}]})", 400},
      {"not an ID", R"({"entries":[{"id":"12ab"}]})", 400},
      {"long name", R"({"entries":[{"id":"223456789","name":")" + std::string(81, 'n') + "\"}]}", 400},
      {"long note", R"({"entries":[{"id":"223456789","note":")" + std::string(501, 'n') + "\"}]}", 400},
      {"time beyond 63 bits", R"({"entries":[{"id":"223456789","at":18446744073709551615}]})", 400},
      {"too large", R"({"entries":[{"id":"223456789","note":")" + std::string(3u << 20, 'n') + "\"}]}", 400},
      {"not UTF-8", "{\"entries\":[{\"id\":\"223456789\",\"name\":\"\xff\"}]}", 400},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Parsing without exceptions turns an answer that is not JSON into a discarded value, for
    // which contains returns false. The case then fails with its name instead of ending the test
    // by a throw.
    EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("error")) << c.what << ": " << r.body;
  }
  // The body "{}" is acceptable on its own, so in these three calls only the token or the method
  // can cause the refusal.
  EXPECT_EQ(post("{}", "").status, 401u);
  EXPECT_EQ(post("{}", "Bearer nope").status, 401u);
  EXPECT_EQ(post("{}", "Bearer tok", "GET").status, 405u);
  // Nothing of the refused bodies was kept; an empty list answers with the stored one.
  EXPECT_EQ(post("{}").body, stored);
  EXPECT_EQ(post(R"({"entries":[]})").body, stored);
}

TEST(TeamViewerAccountRelay, KeepsItsCapOfEntriesPerAccount) {
  testsupport::TempDir dir{"od-tv-relay"};
  relay::TokenLookup users = [](std::string_view) { return std::optional<std::string>("anna"); };
  relay::TeamViewerLimits lim;
  lim.max_entries = 2;
  auto post = [&](const std::string& body) {
    return relay::handle_teamviewer_api({"POST", "/vn/account/teamviewer", "Bearer t", body}, users,
                                        dir.path / "relay.db", lim);
  };
  EXPECT_EQ(post(R"({"entries":[{"id":"123456"},{"id":"223456"}]})").status, 200u);
  // Two of two places are taken and this ID is new, so accepting it would make three. The whole
  // request is refused.
  EXPECT_EQ(post(R"({"entries":[{"id":"323456"}]})").status, 400u);
  // Known IDs still change.
  auto r = post(R"({"entries":[{"id":"123456","name":"neu","at":9}]})");
  ASSERT_EQ(r.status, 200u);
  auto list = teamviewer::parse_list(r.body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].name, "neu");
}

TEST(TeamViewerAccountAnswers, OddAnswersGiveTheirOutcomes) {
  testsupport::PartnersEnv env;
  ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::ScriptedAnswer answer;
  // The handler reads answer by reference, so the loop can change the reply without restarting the
  // server. It is declared first and therefore outlives the server.
  testsupport::ScriptedHttp server{[&](const testsupport::SeenRequest&) { return answer; }};
  struct Case {
    const char* what;
    unsigned status;
    const char* body;
    std::string message;
  } cases[] = {
      {"404", 404, "", ""},
      {"500", 500, "", "Relay meldet Fehler 500"},
      {"bad body", 200, R"({"entries":[{"name":"x"}]})", "Relay: an entry has no id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer.status = c.status;
    answer.body = c.body;
    // Removed before each case, so that its existence afterwards tells whether this case wrote it.
    // A 404 ends without a message and with a file, the other two with a message and no file.
    fs::remove(teamviewer::list_file());
    TeamViewerPanel p;
    p.entries = {entry("123456789", "Praxis", 10)};
    exchange(p, server.relay_url(), "tok");
    EXPECT_EQ(p.message, c.message);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].name, "Praxis");
    EXPECT_EQ(fs::exists(teamviewer::list_file()), c.message.empty()) << "only an account list is saved";
  }
  // The first recorded request belongs to the 404 case, but what the client sends does not depend
  // on the answer.
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/vn/account/teamviewer");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  auto sent = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(sent["entries"][0].size(), 8u) << "every key of the entry";
  EXPECT_TRUE(sent["entries"][0]["online"].is_null());

  // Received entries with an invalid ID are dropped.
  TeamViewerPanel p;
  // An ID that parses is kept as spelled: "R 123 456" is not reduced to its digits.
  teamviewer::apply_account_list(p, {entry("12ab", "x", 1), entry("R 123 456", "y", 1)});
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].id, "R 123 456");

  // No answer at all: the request's own error text.
  TeamViewerPanel q;
  exchange(q, "ws://127.0.0.1:1/vn/ws", "tok");
  EXPECT_TRUE(q.message.starts_with("nicht erreichbar: ")) << q.message;
}

}  // namespace
