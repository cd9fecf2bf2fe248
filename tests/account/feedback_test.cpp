// Feedback: where it goes, the body byte for byte, the sender's outcomes against
// scripted answers, and a message that reaches a real od-relay's table.
#include "account/feedback.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "app/i18n.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;

// The sender's state and text are shared by the whole process, so SetUp puts the state back to 0
// before each test. The language is fixed as well, because the expected notes are compared in
// German.
class Feedback : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_FEEDBACK_URL", "VN_ALLOW_INSECURE_RELAY"};
  void SetUp() override {
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    i18n::set_language(i18n::kGerman);
    feedback::state().store(0);
  }
  // Waits for the sender to leave state 1.
  static uint8_t settled() {
    // 400 rounds of 25 ms give the sender about 10 seconds. If it is still busy then, the caller
    // gets 1 back and its comparison fails instead of the test hanging.
    for (int i = 0; i < 400 && feedback::state().load() == 1; ++i) std::this_thread::sleep_for(25ms);
    return feedback::state().load();
  }
};

// ws becomes http and wss becomes https, host and port stay, and the path is replaced whether or
// not the relay URL had one. The variable is taken as it is.
TEST_F(Feedback, TheUrlFollowsTheRelayUnlessTheVariableNamesOne) {
  EXPECT_EQ(feedback::feedback_url("ws://10.1.2.3:8080/vn/ws"), "http://10.1.2.3:8080/vn-feedback");
  EXPECT_EQ(feedback::feedback_url("wss://relay.brenvik.net/vn/ws"), "https://relay.brenvik.net/vn-feedback");
  EXPECT_EQ(feedback::feedback_url("wss://r.test"), "https://r.test/vn-feedback");
  setenv("VN_FEEDBACK_URL", "http://127.0.0.1:1/x", 1);
  EXPECT_EQ(feedback::feedback_url("wss://relay.brenvik.net/vn/ws"), "http://127.0.0.1:1/x");
}

TEST_F(Feedback, TheBodyIsEscapedAndCutInCharacters) {
  // The tab at the end of the text and the blanks around the contact are trimmed, while the
  // newline inside the text stays and is escaped.
  feedback::Message m{true, "Er sagt \"hallo\"\\\nneue Zeile\t", "  ich@x.de ", "0.42.60", "123456789", "Büro"};
  EXPECT_EQ(feedback::body(m),
            R"({"kind":"fehler","text":"Er sagt \"hallo\"\\\nneue Zeile","contact":"ich@x.de","version":"0.42.60",)"
            R"("id":"123456789","device":"Büro","os":"Linux"})");
  std::string long_text;
  // Each "ü" is two bytes in UTF-8, so 4000 characters are 8000 bytes. A cut that counted bytes
  // would keep only 2000 of them.
  for (int i = 0; i < 5000; ++i) long_text += "ü";
  m = {false, long_text, std::string(250, 'k') + " ", "v", "", ""};
  std::string b = feedback::body(m);
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += "ü";
  EXPECT_NE(b.find("\"kind\":\"idee\",\"text\":\"" + cut + "\",\"contact\":\"" + std::string(200, 'k') + "\""),
            std::string::npos);
  // Cut first, then trimmed: blanks that the cut leaves at the end go.
  m = {false, std::string(3998, 'a') + "   b", "", "v", "", ""};
  // The text has 3998 + 3 + 1 = 4002 characters. Cutting at 4000 leaves two blanks at the end, and
  // trimming those gives 3998. Trimming first would find the "b" at the end and leave the blanks
  // in.
  EXPECT_NE(feedback::body(m).find("\"text\":\"" + std::string(3998, 'a') + "\""), std::string::npos);
}

TEST_F(Feedback, TheSenderReportsEachKindOfAnswer) {
  struct Case {
    unsigned status;
    uint8_t state;
    // Only 200 counts as delivered. Even 201 ends in state 3, with a note of its own.
    std::string text;
  } cases[] = {{200, 2, "Danke - ist angekommen."},
               {201, 3, "Server sagt 201"},
               {500, 3, "Nicht erreichbar: HTTP 500"},
               {404, 3, "Nicht erreichbar: HTTP 404"}};
  for (const auto& c : cases) {
    testsupport::ScriptedHttp server([&c](const testsupport::SeenRequest&) { return testsupport::ScriptedAnswer{c.status, "{}"}; });
    std::string url = "http://127.0.0.1:" + server.relay_url().substr(15, server.relay_url().find("/vn") - 15) + "/vn-feedback";
    ASSERT_TRUE(feedback::start(url, {false, "Idee", "", "0.42.60", "1", "PC"}));
    // The sender may already be done here, so either outcome passes. What must not happen is an
    // old note showing while state is still 1.
    EXPECT_EQ(feedback::text().get().empty() || feedback::state().load() != 1, true);
    EXPECT_EQ(settled(), c.state) << c.status;
    EXPECT_EQ(feedback::text().get(), c.text);
    auto seen = server.requests();
    // One request per message: a refused one is not sent again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/vn-feedback");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  }
  // Nobody listens: the client's own text follows "Nicht erreichbar: ".
  ASSERT_TRUE(feedback::start("http://127.0.0.1:9/vn-feedback", {false, "Idee", "", "v", "", ""}));
  EXPECT_EQ(settled(), 3);
  EXPECT_TRUE(feedback::text().get().starts_with("Nicht erreichbar: ")) << feedback::text().get();
  // The client's text says unreachable itself; the note says it once.
  EXPECT_EQ(feedback::text().get().find("nicht erreichbar"), std::string::npos) << feedback::text().get();
  // The note is built in the language set when the message is sent, so the same failure is tried
  // again in English.
  i18n::set_language(i18n::kEnglish);
  ASSERT_TRUE(feedback::start("http://127.0.0.1:9/vn-feedback", {false, "Idee", "", "v", "", ""}));
  EXPECT_EQ(settled(), 3);
  EXPECT_TRUE(feedback::text().get().starts_with("Not reachable: ")) << feedback::text().get();
  EXPECT_EQ(feedback::text().get().find("nicht erreichbar"), std::string::npos) << feedback::text().get();
}

TEST_F(Feedback, ABlankTextSendsNothingAndARealRelayStoresTheMessage) {
  testing_relay::RelayProcess relay({"--insecure"});
  std::string url = feedback::feedback_url(relay.ws_url());
  // The old note is planted so that the refusal has to replace it.
  feedback::text().set("alt");
  // A blank text is refused inside start itself, so state and note can be checked at once without
  // waiting for the sender.
  EXPECT_FALSE(feedback::start(url, {false, " \t\n ", "", "v", "", ""}));
  EXPECT_EQ(feedback::state().load(), 3);
  EXPECT_EQ(feedback::text().get(), "Bitte erst etwas hineinschreiben.");

  ASSERT_TRUE(feedback::start(url, {true, "Absturz beim \"Teilen\"", "ilse@ostwerk.de", "0.42.60", "123456789", "Kasse"}));
  EXPECT_EQ(settled(), 2) << feedback::text().get();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((relay.data() / "relay.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT kind,text,contact,version,vnid,device,os FROM feedback", -1, &s, nullptr);
  std::vector<std::string> row;
  // SQLite owns the column text only until the statement moves on or is finalised, so the values
  // are copied into strings here. Without a row the vector stays empty and the comparison below
  // fails.
  if (sqlite3_step(s) == SQLITE_ROW)
    for (int i = 0; i < 7; ++i) row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
  // The statement has to go first, since sqlite3_close refuses to close a database that still has
  // one open.
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(row, (std::vector<std::string>{"fehler", "Absturz beim \"Teilen\"", "ilse@ostwerk.de", "0.42.60",
                                           "123456789", "Kasse", "Linux"}));
}

}  // namespace
