// Two `ondara --meettest` processes meet on a loopback od-relay over TLS: create,
// join, chat, waiting room, leave, end; then the meetings API on the ended meeting.
#include <gtest/gtest.h>

#include "net/meetings_api.hpp"
#include "net/my_meetings.hpp"
#include "meet/tasks.hpp"
#include "tests/meet/child.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

struct Home {
  testsupport::TempDir dir{"od-meet-home"};
  Home(const std::string& user = "", const std::string& token = "") {
    if (!token.empty()) {
      fs::create_directories(dir.path / ".config/vantora");
      std::string text = "{\"user\":\"" + user + "\",\"token\":\"" + token + "\",\"synced\":0}";
      (void)base::write_file_atomic(dir.path / ".config/vantora/account.json", text);
    }
  }
  fs::path home() const { return dir.path; }
  fs::path config() const { return dir.path / "cfg"; }
};

class MeetWorld : public ::testing::Test {
 protected:
  testsupport::TempDir ca_dir{"od-meet-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--token", "bob:tok-bob"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());

  std::vector<std::string> env_for(const Home& h) const {
    return {"HOME=" + h.home().string(), "VN_CONFIG=" + h.config().string(), "VN_MEET=" + base,
            "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin"};
  }
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args) const {
    args.insert(args.begin(), {ONDARA_BUILD_DIR "/ondara", "--meettest"});
    return std::make_unique<Child>(std::move(args), env_for(h));
  }
};

TEST_F(MeetWorld, TwoProcessesCreateJoinChatWaitLeaveAndEnd) {
  Home ha("alice", "tok-alice"), hb;
  auto a = ondara(ha, {"--create", "Demo", "--name", "Anna"});
  auto created = a->wait_for("created ");
  ASSERT_TRUE(created) << "A did not create a meeting";
  std::string id = field(*created, "id"), pass = field(*created, "pass");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(pass.empty());
  auto wa = a->wait_for("welcome ");
  ASSERT_TRUE(wa);
  std::string a_id = field(*wa, "you");
  EXPECT_EQ(field(*wa, "host"), a_id) << "the creator chairs the meeting";

  auto b = ondara(hb, {"--join", id, pass, "--name", "Bert"});
  auto wb = b->wait_for("welcome ");
  ASSERT_TRUE(wb);
  std::string b_id = field(*wb, "you");
  EXPECT_EQ(field(*wb, "host"), a_id);
  EXPECT_EQ(field(*wb, "peers"), "2");
  auto join_seen = a->wait_for("peer-join ");
  ASSERT_TRUE(join_seen);
  EXPECT_EQ(field(*join_seen, "id"), b_id);
  EXPECT_EQ(field(*join_seen, "name"), "Bert");

  // B's chat reaches A and comes back to B, with the sender id the server gave B.
  b->write_line("Hallo Anna");
  auto chat_a = a->wait_for("chat ");
  ASSERT_TRUE(chat_a);
  EXPECT_EQ(*chat_a, "chat from=" + b_id + " private=0 text=Hallo Anna");
  auto chat_b = b->wait_for("chat ");
  ASSERT_TRUE(chat_b);
  EXPECT_EQ(*chat_b, *chat_a);

  // B leaves; A sees it go.
  b->close_input();
  EXPECT_EQ(b->wait_exit(), 0);
  auto left = a->wait_for("peer-leave ");
  ASSERT_TRUE(left);
  EXPECT_EQ(field(*left, "id"), b_id);

  // With the waiting room on, B waits until A admits.
  a->write_line("/waitroom on");
  ASSERT_TRUE(a->wait_for("lobby-state on=1"));
  auto b2 = ondara(hb, {"--join", id, pass, "--name", "Bert"});
  ASSERT_TRUE(b2->wait_for("waiting "));
  auto knock = a->wait_for("lobby-add ");
  ASSERT_TRUE(knock);
  std::string b2_id = field(*knock, "id");
  EXPECT_EQ(field(*knock, "name"), "Bert");
  a->write_line("/admit " + b2_id);
  auto wb2 = b2->wait_for("welcome ");
  ASSERT_TRUE(wb2);
  EXPECT_EQ(field(*wb2, "you"), b2_id);
  ASSERT_TRUE(a->wait_for("peer-join id=" + b2_id));

  // A ends the meeting for everyone: both see the end and exit in order.
  a->write_line("/end");
  ASSERT_TRUE(a->wait_for("ended "));
  EXPECT_EQ(a->wait_exit(), 0);
  ASSERT_TRUE(b2->wait_for("ended "));
  EXPECT_EQ(b2->wait_exit(), 0);

  // A later join is refused as expired.
  auto late = ondara(hb, {"--join", id, pass, "--name", "Spät", "--seconds", "10"});
  ASSERT_TRUE(late->wait_for("denied "));
  ASSERT_TRUE(late->wait_for("expired"));
  EXPECT_EQ(late->wait_exit(), 1);

  // The status check answers ended, owner for A's token only; reopening is A's alone.
  Home hbob("bob", "tok-bob");
  testsupport::EnvGuard guard({"HOME", "VN_CONFIG", "VN_MEET", "SSL_CERT_FILE", "APPDATA", "VN_ALLOW_INSECURE_RELAY"});
  setenv("VN_MEET", base.c_str(), 1);
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto as = [](const Home& h) {
    setenv("HOME", h.home().c_str(), 1);
    setenv("VN_CONFIG", h.config().c_str(), 1);
  };
  as(ha);
  EXPECT_EQ(meet::meeting_status(id), meet::MeetingStatus::EndedOwner);
  as(hbob);
  EXPECT_EQ(meet::meeting_status(id), meet::MeetingStatus::Ended);
  auto refused = meet::reopen_meeting(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Nur wer das Meeting angelegt hat, kann es wieder öffnen.");
  as(hb);
  auto anonymous = meet::reopen_meeting(id);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().text().find("Bitte zuerst anmelden"), std::string::npos);
  as(ha);
  EXPECT_TRUE(meet::reopen_meeting(id));
  EXPECT_EQ(meet::meeting_status(id), meet::MeetingStatus::Active);

  // The refresh keeps what the relay knows and drops the rest; an ID with "?" is
  // encoded, so it cannot turn into the lookup of a real meeting.
  meet::save_my_meetings({{id, "Demo", pass, "", ""},
                          {id + "?x=1", "Trick", "", "", ""},
                          {"   ", "", "", "", ""},
                          {"nichtda12345", "Weg", "", "", ""}});
  auto slot = std::make_shared<app_meet::MyMeetingsSlot>();
  slot->busy = true;
  int repaints = 0;
  app_meet::refresh_my_meetings_task(slot, [&] { ++repaints; });
  EXPECT_FALSE(slot->busy);
  EXPECT_EQ(repaints, 1);
  ASSERT_EQ(slot->list.size(), 1u);
  EXPECT_EQ(slot->list[0].id, id);
  auto file = meet::load_my_meetings();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].passwort, pass);

  // The participant list, with the password, and without it.
  auto people = std::make_shared<app_meet::ParticipantSlot>();
  people->list = {{"alt", false, false, false, false, false}};
  app_meet::participants_task(id, "falsch", people, nullptr);
  EXPECT_EQ(people->list.size(), 1u) << "a failed request keeps the previous list";
  app_meet::participants_task(id, pass, people, nullptr);
  EXPECT_TRUE(people->list.empty()) << "nobody is in the reopened meeting";
}

}  // namespace
