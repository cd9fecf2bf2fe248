// Setup codes at the relay: the create body, the outcome rules of both jobs, the
// inbox reader, one busy flag for both jobs, and create / list / revoke against a
// real od-relay.
#include "account/setup_codes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
using account::SetupCreated;
using account::SetupFailed;
using account::SetupInbox;

// The whole string is compared, so key order and the absence of spaces are part of the contract. A
// quote and a real newline in the input come out as JSON escapes, while the ü stays as raw UTF-8.
TEST(SetupCodes, TheCreateBodyIsCompactInItsOrder) {
  EXPECT_EQ(account::setup_create_body("pa\"ss", "Büro\n1", 0, "ask"),
            R"({"password":"pa\"ss","name_hint":"Büro\n1","max_uses":0,"brand":"brenvik","consent":"ask"})");
  // 4294967295 is the largest 32-bit unsigned value, so a writer that went through a signed int
  // would print -1 here. An empty name hint is still written as a key.
  EXPECT_EQ(account::setup_create_body("p", "", 4294967295u, "unattended"),
            R"({"password":"p","name_hint":"","max_uses":4294967295,"brand":"brenvik","consent":"unattended"})");
}

// A non-empty code decides success, even beside an error field: the first row carries "lost" and
// still counts as created. Status 200 alone is not enough, since an empty, repeated or numeric
// code is a failure. The failure text is the relay's own error where there is one, otherwise the
// status number. A 401 is the exception: its "unauthorized" is replaced by a fixed text.
TEST(SetupCodes, CreateOutcomes) {
  struct Case {
    uint16_t status;
    std::string body;
    std::optional<std::string> code;  // none: failure with `text`
    std::string text;
  } cases[] = {
      {200, R"({"code":"C1","link":"l","web":"w","error":"lost"})", "C1", ""},
      {200, "", std::nullopt, "Relay meldet Fehler 200"},
      {200, R"({"error":"zu kurz"})", std::nullopt, "zu kurz"},
      {200, R"({"code":""})", std::nullopt, "Relay meldet Fehler 200"},
      {401, R"({"error":"unauthorized"})", std::nullopt, "nicht angemeldet"},
      {400, R"({"error":"Passwort zu kurz"})", std::nullopt, "Passwort zu kurz"},
      {403, "", std::nullopt, "Relay meldet Fehler 403"},
      {200, R"({"code":"C1","code":"C2"})", std::nullopt, "Relay meldet Fehler 200"},
      {200, R"({"code":5})", std::nullopt, "Relay meldet Fehler 200"},
  };
  for (const auto& c : cases) {
    auto o = account::create_outcome(c.status, c.body);
    if (c.code) {
      auto* made = std::get_if<SetupCreated>(&o);
      // The fatal check ends the test before the null pointer from get_if could be dereferenced
      // below.
      ASSERT_TRUE(made) << c.body;
      EXPECT_EQ(made->code, *c.code);
      EXPECT_EQ(made->link, "l");
      EXPECT_EQ(made->web, "w");
    } else {
      auto* f = std::get_if<SetupFailed>(&o);
      ASSERT_TRUE(f) << c.body;
      EXPECT_EQ(f->text, c.text) << c.status << " " << c.body;
    }
  }
}

// The reader tolerates missing fields and unknown keys such as "x", but refuses the whole answer
// when a known field has a wrong type or range. The first half pins the defaults, the second half
// the refusals.
TEST(SetupCodes, InboxReaderAndOutcomes) {
  auto inbox = account::inbox_outcome(200, R"({"pending":[{"code":"A"},{"code":"B","max_uses":0,"uses":7,"at":9}],)"
                                           R"("claimed":[{"id":"123456789","name":"Kasse","password":"pw"}],"x":1})");
  auto* in = std::get_if<SetupInbox>(&inbox);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->pending.size(), 2u);
  EXPECT_EQ(in->pending[0].max_uses, 1u) << "a missing max_uses is one PC";
  EXPECT_EQ(in->pending[0].uses, 0u);
  // An explicit 0 has to stay apart from a missing max_uses, which becomes 1, so the reader cannot
  // use 0 as its mark for "not given".
  EXPECT_EQ(in->pending[1].max_uses, 0u);
  EXPECT_EQ(in->pending[1].uses, 7u);
  // at() throws on an empty list, which gtest reports as a failure, where an index would read past
  // the end.
  EXPECT_EQ(in->claimed.at(0).password, "pw");

  // An error field wins here even though a pending list is present, the reverse of the create
  // outcome, where the code wins. 4294967296 is one more than 32 bits hold, and it is refused
  // instead of wrapping to 0. A null code is refused although a missing field would be accepted.
  // Rows with an empty text expect a parse failure.
  struct Case {
    uint16_t status;
    std::string body, text;
  } cases[] = {
      {200, R"({"error":"kaputt","pending":[{"code":"A"}],"claimed":[]})", "kaputt"},
      {200, R"({"pending":[]} trailing)", ""},
      {200, R"({"pending":[{"max_uses":-1}]})", ""},
      {200, R"({"pending":[{"max_uses":1.5}]})", ""},
      {200, R"({"pending":[{"uses":4294967296}]})", ""},
      {200, R"({"pending":[{"code":null}]})", ""},
      {200, R"({"claimed":[{"at":-5}]})", ""},
      {200, R"({"pending":[],"pending":[]})", ""},
      {401, "", "nicht angemeldet"},
      {500, "", "Relay meldet Fehler 500"},
  };
  for (const auto& c : cases) {
    auto o = account::inbox_outcome(c.status, c.body);
    auto* f = std::get_if<SetupFailed>(&o);
    ASSERT_TRUE(f) << c.body;
    // The part after the prefix is the parser's detail and is left open, so its wording can change
    // without breaking these rows.
    if (c.text.empty())
      EXPECT_TRUE(f->text.starts_with("Antwort unverstaendlich: ")) << c.body << " " << f->text;
    else
      EXPECT_EQ(f->text, c.text);
  }
  EXPECT_EQ(account::answer_not_understood("x"), "Antwort unverstaendlich: x");
}

// Members are destroyed in reverse order, so relay_ goes before data_, the directory it was
// started on, and insecure_ goes before env_. Keep that order when adding members.
class SetupCodesRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir data_{"od-codes-relay"};
  std::optional<testing_relay::RelayProcess> relay_;
  // Slot and flag are shared pointers because the jobs receive them too: a job leaves its outcome
  // in the slot, and the flag tells the test when to look.
  std::shared_ptr<account::SetupSlot> slot_ = std::make_shared<account::SetupSlot>();
  std::shared_ptr<account::SetupBusy> busy_ = std::make_shared<account::SetupBusy>(false);

  void SetUp() override {
    // The order matters: the membership names both the account and organisation 7, and the token
    // names the account. A failed command is fatal in SetUp, so gtest skips the test body.
    for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse",
                             "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
                             "token add --handle ilse --token tok-ilse-1"}) {
      std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.path.string() + "' " + args;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The relay starts after the admin commands and on the same directory, so it finds the
    // account, organisation and token already stored.
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
  }
  // Waits for the running job and takes its outcome. It returns a value, so it cannot use the
  // fatal ASSERT macros; a missing outcome is recorded as a failure and replaced by a SetupFailed
  // that callers can still inspect.
  account::SetupOutcome wait() {
    // 400 rounds of 25 ms give a job about 10 seconds before the test gives up. The slot is read
    // as soon as the flag falls, so a job has to store its outcome before it clears the flag.
    for (int i = 0; i < 400 && busy_->load(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(busy_->load());
    // Exchanging with nullopt empties the slot, so the next wait() cannot mistake this outcome for
    // its own.
    auto o = slot_->exchange(std::nullopt);
    EXPECT_TRUE(o.has_value());
    return o.value_or(SetupFailed{"no outcome"});
  }
};

TEST_F(SetupCodesRelay, CreateListRevokeAndOneBusyFlag) {
  ASSERT_TRUE(account::start_create(relay_->ws_url(), "tok-ilse-1", "Kasse-1234", "Kasse", 3, "unattended", slot_, busy_));
  auto made = wait();
  auto* created = std::get_if<SetupCreated>(&made);
  // The streamed text is evaluated when the assertion fails, which is when the variant holds
  // something other than SetupCreated.
  ASSERT_TRUE(created) << std::get<SetupFailed>(made).text;
  EXPECT_EQ(created->code.size(), 12u);
  EXPECT_EQ(created->web, relay_->http_base() + "/setup/" + created->code);

  ASSERT_TRUE(account::start_inbox(relay_->ws_url(), "tok-ilse-1", slot_, busy_));
  auto listed = wait();
  auto* inbox = std::get_if<SetupInbox>(&listed);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->pending.size(), 1u);
  EXPECT_EQ(inbox->pending[0].code, created->code);
  EXPECT_EQ(inbox->pending[0].name_hint, "Kasse");
  EXPECT_EQ(inbox->pending[0].max_uses, 3u);

  // A short password: the relay's own words reach the user.
  ASSERT_TRUE(account::start_create(relay_->ws_url(), "tok-ilse-1", "ab", "", 1, "ask", slot_, busy_));
  auto refused = wait();
  ASSERT_TRUE(std::holds_alternative<SetupFailed>(refused));
  // The exact wording belongs to the relay, so the test asks merely for some text.
  EXPECT_FALSE(std::get<SetupFailed>(refused).text.empty());
  ASSERT_TRUE(account::start_inbox(relay_->ws_url(), "wrong-token", slot_, busy_));
  EXPECT_EQ(std::get<SetupFailed>(wait()).text, "nicht angemeldet");

  // Revoke reports nothing, for a known code as for an unknown one; the next listing shows the effect.
  account::revoke_setup_code(relay_->ws_url(), "tok-ilse-1", "UNKNOWN12345");
  account::revoke_setup_code(relay_->ws_url(), "tok-ilse-1", created->code);
  // Neither revoke was given the slot, and the last wait() emptied it, so it must still be empty.
  // The listing below follows without a pause, so the revoke must have taken effect at the relay
  // by the time the call returns.
  EXPECT_FALSE(slot_->get().has_value());
  ASSERT_TRUE(account::start_inbox(relay_->ws_url(), "tok-ilse-1", slot_, busy_));
  EXPECT_TRUE(std::get<SetupInbox>(wait()).pending.empty());

  // While one job runs neither kind starts: the flag is shared.
  testsupport::ScriptedHttp slow([](const testsupport::SeenRequest&) {
    // The half second keeps the first job running while the two further starts below are tried.
    // With an immediate answer the flag could already be free again.
    std::this_thread::sleep_for(500ms);
    return testsupport::ScriptedAnswer{200, R"({"pending":[]})"};
  });
  ASSERT_TRUE(account::start_inbox(slow.relay_url(), "t", slot_, busy_));
  EXPECT_FALSE(account::start_create(slow.relay_url(), "t", "pw", "", 1, "ask", slot_, busy_));
  EXPECT_FALSE(account::start_inbox(slow.relay_url(), "t", slot_, busy_));
  EXPECT_TRUE(std::holds_alternative<SetupInbox>(wait()));
  // One request shows that the two refused starts never reached the server, beyond merely
  // returning false.
  EXPECT_EQ(slow.requests().size(), 1u);
  // Unreachable: the client's failure text.
  ASSERT_TRUE(account::start_inbox("ws://127.0.0.1:9/vn/ws", "t", slot_, busy_));
  EXPECT_TRUE(std::get<SetupFailed>(wait()).text.starts_with("nicht erreichbar")) ;
}

}  // namespace
