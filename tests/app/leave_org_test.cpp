// `ondara --leave-org` and the organisation line of `ondara --status`, run as the
// program itself against a real od-relay: a PC enrolled with a set-up code leaves
// its organisation, and every refusal and failure says why and ends with 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "account/setup_claim.hpp"
#include "base/json.hpp"
#include "host/host_control.hpp"
#include "net/http_api.hpp"
#include "tests/app/ondara_child.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Serves as user and group ID of the run without root rights. Handing files to it with chown needs
// a test that itself runs as root.
constexpr uid_t kNobody = 65534;

// code stays -1 unless the program exited by itself, so a timeout or a signal cannot pass for exit
// code 0.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Each test gets its own relay with one account, ilse, who administers organisation 7, and one
// registered PC. The PC's secret ties the parts together: it stands in the identity file,
// registers the PC and is sent when the relay is asked about membership. Tests call enrol first,
// then run the program and compare its output with owned.
class LeaveOrg : public ::testing::Test {
 protected:
  const std::string secret_ = std::string(40, 'a') + std::string(24, '7');
  fs::path data_ = testing_relay::make_temp_dir("leave-relay");
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  std::optional<testing_relay::RelayProcess> relay_;
  std::optional<testing_relay::Client> host_;
  ondara_child::Home home_;
  std::string id_;

  void SetUp() override {
    // The order counts: the membership names both the account and the organisation, and the token
    // names the account. All of it is in the data folder before the relay starts on that folder.
    for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse",
                             "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
                             "token add --handle ilse --token tok-ilse-1"}) {
      std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.string() + "' " + args;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_);
    write_identity(home_);
    // The PC is known to the relay once it has registered with its identity.
    host_.emplace(testing_relay::Client::open(relay_->ws_url()));
    ASSERT_TRUE(host_->text(net::host_register_text(secret_, "Kasse", false)));
    auto reg = host_->expect<net::Registered>();
    ASSERT_TRUE(reg);
    id_ = reg->id;
  }
  void TearDown() override {
    // The client closes before its relay, and the folder goes last, once the relay no longer uses
    // it.
    host_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  void write_identity(const ondara_child::Home& home) {
    fs::create_directories(home.dir / "cfg");
    std::ofstream(home.dir / "cfg" / "identity.txt") << secret_;
    ::chmod((home.dir / "cfg" / "identity.txt").c_str(), 0600);
  }

  // Enrols the PC into organisation 7 the way a set-up code does.
  void enrol() {
    // The token of ilse, an admin of organisation 7, creates the code; the PC then claims it with
    // its own ID and secret.
    auto made = account::relay_api_call(relay_->ws_url(), "setup/create", "tok-ilse-1",
                                        json{{"password", "Kasse-1234"}}.dump());
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
    std::string code = json::parse(made->body).at("code");
    auto claimed = account::post_json(account::relay_api_url(relay_->ws_url(), "setup/claim"),
                                      account::claim_body(code, id_, "Kasse", secret_));
    ASSERT_TRUE(claimed && claimed->status == 200) << (claimed ? std::to_string(claimed->status) : claimed.error().text());
    ASSERT_TRUE(owned());
  }
  // What the relay says about the PC now, asked as the PC.
  bool owned() {
    // The secret alone identifies the PC; no token is sent. A failed call marks the test as failed
    // and reads as not owned.
    auto r = account::post_json(account::relay_api_url(relay_->ws_url(), "org/device/status"),
                                json{{"secret", secret_}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 && json::parse(r->body).value("owned", false);
  }

  Ran run(const ondara_child::Home& home, std::vector<std::string> args, const std::string& relay,
          std::optional<uid_t> uid = std::nullopt) {
    ondara_child::Options o;
    o.args = std::move(args);
    o.relay_url = relay;
    ondara_child::Child c(home, o, uid);
    Ran r;
    // After 60 seconds without an end there is no status, and the destructor of c kills the run.
    auto st = c.wait_for(60s);
    if (st && WIFEXITED(*st)) r.code = WEXITSTATUS(*st);
    r.out = c.out();
    r.err = c.err();
    return r;
  }
};

TEST_F(LeaveOrg, AnOwnedPcLeavesOnceAndThenBelongsToNone) {
  enrol();
  Ran status = run(home_, {"--status"}, relay_->ws_url());
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nDienst: nicht installiert\nAutostart: aus\nOrganisation: 7\n"), std::string::npos)
      << status.out;

  Ran left = run(home_, {"--leave-org"}, relay_->ws_url());
  EXPECT_EQ(left.code, 0);
  EXPECT_EQ(left.out, "Dieser PC gehoert keiner Organisation mehr.\n");
  EXPECT_EQ(left.err, "");
  EXPECT_FALSE(owned());

  // Leaving twice is no error: exit code and standard error stay the same, only the sentence
  // differs.
  Ran again = run(home_, {"--leave-org"}, relay_->ws_url());
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "Dieser PC gehoerte keiner Organisation.\n");
  EXPECT_EQ(again.err, "");
  status = run(home_, {"--status"}, relay_->ws_url());
  EXPECT_NE(status.out.find("\nOrganisation: keine\n"), std::string::npos) << status.out;
}

TEST_F(LeaveOrg, RefusalsAndFailuresSayWhyEndWithZeroAndKeepTheMembership) {
  enrol();
  // Not elevated: a user other than root, with a folder of its own holding the same identity.
  ondara_child::Home user;
  write_identity(user);
  // The identity file has mode 0600, so the other user must own it to read it. The iterator skips
  // the top folder itself, which is therefore handed over separately.
  for (const auto& e : fs::recursive_directory_iterator(user.dir)) ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(user.dir.c_str(), kNobody, kNobody), 0);
  // The first case uses the working relay, so its refusal must come from the missing rights. The
  // transport case fixes just the prefix, leaving the wording of the connection error open.
  struct Case {
    const char* what;
    const ondara_child::Home* home;
    std::string relay;
    std::optional<uid_t> uid;
    std::string err;  // the start of standard error
  } cases[] = {
      {"not elevated", &user, relay_->ws_url(), kNobody, "Nur mit Administrator-Rechten auf diesem PC.\n"},
      // A relay that answers the call with a refusal (here: a path it does not serve).
      {"relay error", &home_, "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/anders/ws", std::nullopt,
       "ging nicht: Relay meldet Fehler 404\n"},
      {"transport error", &home_, "ws://127.0.0.1:1/vn/ws", std::nullopt, "ging nicht: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    Ran r = run(*c.home, {"--leave-org"}, c.relay, c.uid);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // An empty text would pass here, since size() - 1 wraps to npos; the prefix check above
    // catches that.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s) << "the message stays readable for a moment";
    // owned asks the fixture's relay, even where the run was pointed at a different address.
    EXPECT_TRUE(owned());
  }
}

// Tests the reply parser alone, without a relay. The text "true", the number 1, an array, cut-off
// JSON and invalid UTF-8 count as not owned instead of raising an error.
TEST(LeaveOrgReply, OnlyATrueWasOwnedCounts) {
  struct Case {
    const char* text;
    bool owned;
  } cases[] = {
      {R"({"was_owned":true,"ok":true})", true}, {R"({"was_owned":false})", false}, {R"({"ok":true})", false},
      {R"({"was_owned":"true"})", false},        {R"({"was_owned":1})", false},     {R"([true])", false},
      {"", false},                               {"{\"was_owned\":tr", false},      {"\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::leave_reply_was_owned(c.text), c.owned) << c.text;
}

}  // namespace
