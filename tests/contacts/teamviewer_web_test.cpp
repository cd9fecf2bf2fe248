// The TeamViewer web import against a local HTTPS server that speaks the API's
// groups and devices JSON, trusted through a test CA.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "contacts/partners/teamviewer_web.hpp"
#include "tests/contacts/partners_env.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/scripted_https.hpp"

namespace {

using namespace std::chrono_literals;
using teamviewer::Entry;
using testsupport::ScriptedAnswer;
using testsupport::SeenRequest;
using testing_relay::ScopedEnv;

// Expected for both 401 and 403 on the devices request, whatever the body says. It is spelled out
// here, so a change to the wording in the importer has to be made here too.
const char* kTokenText = "TeamViewer lehnt das Token ab (Rechte: \"Computer & Kontakte - Einträge anzeigen\").";
const char* kNoDevices = "TeamViewer meldet keine Geräte für dieses Token.";

// The order of the members matters. The CA writes into env's directory, trust needs its
// certificate path, the server's handler reads groups and devices, and endpoint needs the server's
// port. Destruction runs backwards, so the server is gone before the answers it hands out.
class TeamViewerWeb : public ::testing::Test {
 protected:
  testsupport::PartnersEnv env;
  testing_relay::TestCa ca{env.root.path};
  ScopedEnv trust{"SSL_CERT_FILE", ca.ca_cert.c_str()};
  ScriptedAnswer groups{200, R"({"groups":[]})"}, devices{200, R"({"devices":[]})"};
  // The handler looks the answer up anew for each request and returns a copy, so a test can change
  // groups or devices between two runs without restarting the server. A target other than the
  // groups one gets the devices answer, which is why the first test also checks the targets.
  testsupport::ScriptedHttps server{[this](const SeenRequest& r) {
                                      return r.target == "/api/v1/groups" ? groups : devices;
                                    },
                                    testsupport::TlsConnection(ca.cert, ca.key)};
  // This base ends in a slash, yet the first test expects the target "/api/v1/groups" with a
  // single one, so joining base and path must not double it.
  ScopedEnv endpoint{"VN_TEAMVIEWER_API", ("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str()};

  // Runs the task on this thread; returns what it left in the slot.
  teamviewer::TeamViewerResult run(const std::string& token, account::HttpOptions opt = {}) {
    // busy starts out true, as it would be for an import already started, so the check below
    // proves that the task itself clears it. The slot can be read directly because web_import has
    // returned by then.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto slot = std::make_shared<teamviewer::TeamViewerPanel::Slot>();
    teamviewer::web_import(token, busy, slot, opt);
    EXPECT_FALSE(busy->load()) << "the task ends by clearing busy";
    EXPECT_TRUE(slot->value.has_value());
    // If nothing was stored, the expectation above has already failed. The placeholder still gives
    // the caller a valid result to inspect instead of an empty optional.
    return slot->value.value_or(teamviewer::Failed{"<nothing stored>"});
  }
  // Turns a success into a text that no test expects, so a comparison with a failure text fails
  // readably instead of throwing from the variant.
  static std::string failure(const teamviewer::TeamViewerResult& r) {
    auto* f = std::get_if<teamviewer::Failed>(&r);
    return f ? f->text : "<not a failure>";
  }
};

TEST_F(TeamViewerWeb, ReadsGroupsAndDevicesWithTheTrimmedTokenInTheHeader) {
  // The id g1 appears twice, so the later name "Praxen" must replace "alt". The bare 7 is not an
  // object and must be skipped without spoiling the rest of the table.
  groups.body = R"({"groups":[{"id":"g1","name":"alt"},{"id":"g1","name":"Praxen"},{"id":"g2","name":"Büro"}, 7]})";
  std::string long_alias(100, 'x');
  // Seven elements give four entries: "abc" yields no ID, 42 is not an object, and the first
  // device is superseded by the last, since "r123456789" and "123 456 789" both reduce to
  // 123456789.
  devices.body = nlohmann::json{
      {"devices",
       {{{"remotecontrol_id", "r123456789"}, {"alias", "Praxis"}, {"groupid", "g1"}, {"online_state", "Online"},
         {"description", "Empfang"}},
        {{"teamviewer_id", "234 567 890"}, {"online_state", "OFFLINE"}, {"groupid", "gone"}, {"alias", long_alias}},
        {{"remotecontrol_id", "abc"}, {"teamviewer_id", "345678901"}},  // first candidate wins, and it is no ID
        {{"remotecontrol_id", ""}, {"teamviewerId", "456-789-012"}, {"online_state", "busy"}, {"groupid", "g2"}},
        {{"remotecontrol_id", 123456789}, {"teamviewer_id", "567890123"}},  // a number is no text
        42,
        {{"remotecontrol_id", "123 456 789"}, {"alias", "Praxis 2"}}}}}
                     .dump();
  // Taken on either side of the run, so the entries' time stamps can be bounded without a fake
  // clock.
  uint64_t before = partners::unix_now();
  auto r = run("  tok-1 \t");
  uint64_t after = partners::unix_now();
  auto* d = std::get_if<teamviewer::Devices>(&r);
  ASSERT_TRUE(d) << failure(r);
  ASSERT_EQ(d->entries.size(), 4u);
  // A superseded duplicate loses its place too: 123456789 comes last, where its second occurrence
  // stood, not first.
  const Entry &b = d->entries[0], &c = d->entries[1], &e = d->entries[2], &a = d->entries[3];
  EXPECT_EQ(b.id, "234567890");
  // The state is compared without regard to case: "OFFLINE" gives false and "Online" gives true
  // further down. Another word such as "busy", or no state at all, leaves the value unset rather
  // than false.
  EXPECT_EQ(b.online, std::optional<bool>(false));
  EXPECT_EQ(b.group, "") << "an unknown group id gives no group";
  // The alias of 100 characters is cut to 80.
  EXPECT_EQ(b.name, std::string(80, 'x'));
  EXPECT_EQ(c.id, "456789012");
  EXPECT_EQ(c.online, std::nullopt);
  EXPECT_EQ(c.group, "Büro");
  EXPECT_EQ(e.id, "567890123");
  EXPECT_EQ(a.id, "123456789") << "the later duplicate is delivered, once";
  EXPECT_EQ(a.name, "Praxis 2");
  // The earlier duplicate said "Online". The later one has no state, and nothing is carried over
  // from the one it replaces.
  EXPECT_EQ(a.online, std::nullopt);
  for (const Entry& x : d->entries) {
    EXPECT_GE(x.at, before);
    EXPECT_LE(x.at, after);
    EXPECT_EQ(x.seen, x.at);
    EXPECT_FALSE(x.deleted);
  }
  // Exactly two requests, groups before devices. The header shows the token without the blanks and
  // the tab that run() was given around it.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/groups");
  EXPECT_EQ(seen[1].target, "/api/v1/devices");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.headers.at("authorization"), "Bearer tok-1");
  }

  // The group table on its own: first online device keeps its group and note.
  devices.body = R"({"devices":[{"remotecontrol_id":"r123456789","alias":"Praxis","groupid":"g1",
                     "online_state":"Online","description":"Empfang"}]})";
  // The first run could not show these fields, because the device with group, note and online
  // state was replaced by its duplicate. Here it stands alone.
  r = run("tok-1");
  d = std::get_if<teamviewer::Devices>(&r);
  ASSERT_TRUE(d) << failure(r);
  EXPECT_EQ(d->entries[0].group, "Praxen") << "a later group of the same id replaces the name";
  EXPECT_EQ(d->entries[0].note, "Empfang");
  EXPECT_EQ(d->entries[0].online, std::optional<bool>(true));
}

TEST_F(TeamViewerWeb, FailuresGiveTheirTexts) {
  // Only the devices answer decides between success and failure. A groups request that fails or
  // returns no JSON merely costs the entries their group names, as the last two cases show.
  struct Case {
    const char* what;
    ScriptedAnswer groups, devices;
    std::string text;  // empty: a devices list with one entry and no group
  } cases[] = {
      {"401", {200, "{}"}, {401, ""}, kTokenText},
      {"403", {200, "{}"}, {403, ""}, kTokenText},
      {"500", {200, "{}"}, {500, ""}, "TeamViewer API: HTTP 500"},
      {"no devices", {200, "{}"}, {200, R"({"devices":[]})"}, kNoDevices},
      {"no devices array", {200, "{}"}, {200, R"({"devices":{"a":1}})"}, kNoDevices},
      {"none valid", {200, "{}"}, {200, R"({"devices":[{"alias":"x"},{"remotecontrol_id":"12345"}]})"}, kNoDevices},
      {"groups failed", {500, ""}, {200, R"({"devices":[{"teamviewer_id":"123456","groupid":"g"}]})"}, ""},
      {"groups not JSON", {200, "<html>"}, {200, R"({"devices":[{"teamviewer_id":"123456","groupid":"g"}]})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    groups = c.groups;
    devices = c.devices;
    auto r = run("tok");
    if (c.text.empty()) {
      auto* d = std::get_if<teamviewer::Devices>(&r);
      ASSERT_TRUE(d) << failure(r);
      // The ID 123456 with six digits is accepted here, while 12345 with five is dropped in the
      // "none valid" case.
      ASSERT_EQ(d->entries.size(), 1u);
      EXPECT_EQ(d->entries[0].group, "");
    } else {
      EXPECT_EQ(failure(r), c.text);
    }
  }
  // A body that is not JSON gives the parser's own text.
  devices = {200, "{\"devices\": ["};
  // groups still holds the "<html>" body of the last case. That one is tolerated, so the parse
  // error must come from the truncated devices body.
  std::string text = failure(run("tok"));
  EXPECT_NE(text.find("parse error"), std::string::npos) << text;
}

TEST_F(TeamViewerWeb, ABlankTokenSendsNothing) {
  EXPECT_EQ(failure(run(" \t ")), "Bitte zuerst das TeamViewer-Token eintragen.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TeamViewerWeb, AServerThatNeverAnswersEndsInTheTimeOutText) {
  // Only the devices request hangs; the groups request before it is still answered.
  devices.hang = true;
  account::HttpOptions quick;
  quick.total_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  std::string text = failure(run("tok", quick));
  EXPECT_TRUE(text.starts_with("TeamViewer nicht erreichbar: ")) << text;
  // Far above the 1.5 s limit, so a slow machine does not fail the test, but an import that
  // ignores the limit does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(TeamViewerWeb, APlainHttpEndpointNeverGetsTheToken) {
  // This server would answer with a valid empty list, so an import that did connect would end in
  // kNoDevices, not in the text expected below.
  testsupport::ScriptedHttp plain{[](const SeenRequest&) { return ScriptedAnswer{200, R"({"devices":[]})"}; }};
  // Set on purpose: the switch that allows an insecure relay must not open this endpoint to plain
  // HTTP as well.
  ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  ScopedEnv http{"VN_TEAMVIEWER_API", ("http://127.0.0.1:" + std::to_string(plain.port())).c_str()};
  std::string text = failure(run("tok"));
  EXPECT_TRUE(text.starts_with("TeamViewer nicht erreichbar: ")) << text;
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(TeamViewerWeb, ThePanelStartsOneImportAndMergesItsDevices) {
  devices.body = R"({"devices":[{"remotecontrol_id":"123456789","alias":"Neu","online_state":"online"},
                                {"remotecontrol_id":"234567890","alias":"Gleich"}]})";
  teamviewer::TeamViewerPanel panel;
  panel.entries.resize(1);
  panel.entries[0].id = "234567890";
  panel.entries[0].name = "Gleich";
  panel.entries[0].at = 3;
  // Both flags start out true so that the checks after the merge can see them being cleared.
  panel.import_open = panel.account_synced = true;
  EXPECT_FALSE(teamviewer::web_import_enabled(panel)) << "no token yet";
  panel.token = " tok ";
  EXPECT_TRUE(teamviewer::web_import_enabled(panel));

  std::vector<std::function<void()>> tasks;
  // Keeps the task instead of running it, so the test can look at the panel between start and
  // finish.
  auto queue = [&](std::function<void()> body) { tasks.push_back(std::move(body)); };
  ASSERT_TRUE(teamviewer::start_web_import(panel, queue));
  EXPECT_EQ(panel.message, "Lade Geräte von TeamViewer …");
  EXPECT_FALSE(teamviewer::web_import_enabled(panel));
  EXPECT_FALSE(teamviewer::start_web_import(panel, queue)) << "one task at a time";
  ASSERT_EQ(tasks.size(), 1u);
  // Nothing is in the slot until the task has run. Running it clears busy but leaves the panel's
  // list alone; only applying the result merges the devices.
  EXPECT_FALSE(teamviewer::apply_waiting_result(panel));
  tasks[0]();
  EXPECT_FALSE(panel.busy->load());
  ASSERT_TRUE(teamviewer::apply_waiting_result(panel));
  // 123456789 is the new one. 234567890 has the same name as before, so it counts as neither new
  // nor changed and keeps its time 3.
  EXPECT_EQ(panel.message, "2 Geräte von TeamViewer: 1 neu, 0 geändert.");
  EXPECT_FALSE(panel.import_open);
  EXPECT_FALSE(panel.account_synced);
  ASSERT_EQ(panel.entries.size(), 2u);
  EXPECT_EQ(panel.entries[0].at, 3u) << "an unchanged entry keeps its time";
  EXPECT_EQ(teamviewer::load_list_from(teamviewer::list_file()).entries, panel.entries) << "merged and saved";
  EXPECT_EQ(panel.token, " tok ") << "the panel's token stays in memory only";
}

}  // namespace
