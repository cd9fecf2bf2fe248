// A host with a pending set-up job redeems it against a real od-relay: the name,
// password, consent mode and indicator are applied and the job goes; refusals
// keep or drop the job by whether trying again could help.
#include "account/setup_redeem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "account/org_api.hpp"
#include "account/relay_call.hpp"
#include "app/device_name.hpp"
#include "base/json.hpp"
#include "host/consent.hpp"
#include "host/host_control.hpp"
#include "security/device_password.hpp"
#include "base/files.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/env.hpp"
#include "tests/support/slurp.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::slurp;

// One test process plays both sides: it registers a host at a real relay and creates codes as
// ilse, the administrator. The three directories keep the relay's data, the PC's configuration and
// the machine-wide job apart.
class SetupRedeem : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_CONFIG", "VN_ALLOW_INSECURE_RELAY", "HOME", "ProgramData"};
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir data_{"od-redeem-relay"}, pc_{"od-redeem-pc"}, pd_{"od-redeem-pd"};
  std::optional<RelayProcess> relay_;
  std::optional<Client> control_;
  std::string id_;
  std::shared_ptr<app_core::HostState> shared_;

  void SetUp() override {
    for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse", "org add --number 7 --name Ostwerk",
                             "member add --org 7 --handle ilse --admin", "token add --handle ilse --token tok-ilse-1"}) {
      std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.path.string() + "' " + args;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
    const std::string secret(64, 'e');
    // The identity file holds the same secret that is registered below, so whatever reads this
    // PC's identity finds the one the relay knows.
    std::ofstream(pc_.path / "identity.txt") << secret;
    ::chmod((pc_.path / "identity.txt").c_str(), 0600);
    setenv("VN_CONFIG", pc_.path.c_str(), 1);
    setenv("HOME", pc_.path.c_str(), 1);
    setenv("ProgramData", pd_.path.c_str(), 1);
    // The connection is a member, so it stays open after SetUp and the host remains registered
    // during the test.
    control_.emplace(Client::open(relay_->ws_url()));
    ASSERT_TRUE(control_->text(net::host_register_text(secret, "PC", false)));
    auto reg = control_->expect<net::Registered>();
    ASSERT_TRUE(reg);
    id_ = reg->id;
    // The old password and name differ from those the code brings, so a test can tell applied
    // settings from untouched ones. The ID is set as well, because without one no redemption
    // starts.
    shared_ = app_core::make_host_state({relay_->ws_url(), "alt-pw", "Alter Name", {}, false, true, 0});
    shared_->host_id.set(id_);
  }

  // Creates a code at the relay and returns it, or an empty string after recording a failure. Keys
  // in extra replace those of the standard body: with max_uses 1 the unlimited 0 becomes a single
  // use. The slot is read straight after the call, so this relies on the call finishing its work
  // before it returns.
  std::string code(json extra = json::object()) {
    json body = std::get<json>(org::setup_create_body("Kasse-1234", "Kasse", 0, true, false));
    body.update(extra);
    auto slot = std::make_shared<org::OrgSlot>();
    org::create_setup_code({relay_->ws_url(), "tok-ilse-1", account::relay_call()}, body, true, slot);
    auto u = slot->exchange(std::nullopt);
    EXPECT_TRUE(u && std::holds_alternative<org::SetupCreated>(*u));
    return u && std::holds_alternative<org::SetupCreated>(*u) ? std::get<org::SetupCreated>(*u).code : "";
  }
  // Writes the file by hand and leaves out the time, which the reader takes as 0. The folder has
  // to be created first because SetUp does not do it.
  void write_job(const std::string& code, const std::string& name, const std::string& consent) {
    fs::create_directories(setup_service::pending_setup_path().parent_path());
    std::ofstream(setup_service::pending_setup_path()) << json{{"code", code}, {"name", name}, {"consent", consent}}.dump();
  }
  // Starts the redemption the way the host does and waits for the worker to end.
  void redeem() {
    ASSERT_TRUE(setup_service::start_pending_setup(shared_));
    // The deadline uses the steady clock, so a change of the system time can neither shorten nor
    // extend the 30 seconds.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (setup_service::redeem_running().load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(setup_service::redeem_running().load()) << "the worker did not end within 30 s";
  }
};

TEST_F(SetupRedeem, AJobAppliesNamePasswordConsentAndIndicatorAndIsDeleted) {
  // The outer spaces test the trimming, as the name is expected back as "Kasse Nord". The empty
  // consent word leaves the choice to the reply.
  write_job(code(), " Kasse Nord ", "");
  // While a worker runs, another check starts none and leaves the job alone.
  setup_service::redeem_running().store(true);
  EXPECT_FALSE(setup_service::start_pending_setup(shared_));
  setup_service::redeem_running().store(false);
  EXPECT_TRUE(fs::exists(setup_service::pending_setup_path()));
  redeem();
  EXPECT_FALSE(fs::exists(setup_service::pending_setup_path()));
  EXPECT_EQ(shared_->device_name.get(), "Kasse Nord");
  // The password is checked twice, in the running state and in the stored copy, because either
  // could be updated without the other.
  EXPECT_EQ(shared_->password.get(), "Kasse-1234");
  EXPECT_EQ(crypto::load_device_password(), "Kasse-1234");
  EXPECT_EQ(hostside::effective_consent_mode(), hostside::ConsentMode::Unattended) << "the reply's consent";
  EXPECT_TRUE(hostside::read_consent_setting().indicator.value_or(false));
  const std::string log = slurp(pc_.path / "capture.log");
  EXPECT_NE(log.find("setup: code redeemed as " + id_ + " \"Kasse Nord\" - organisation 7, consent unattended"), std::string::npos) << log;
  EXPECT_EQ(log.find("Kasse-1234"), std::string::npos) << "the password never reaches a log";
  EXPECT_EQ(log.find("WARN  tunnel"), std::string::npos) << "no enrol token, no warning";

  // The PC is the organisation's now, and the audit log says how it came.
  auto slot = std::make_shared<org::OrgSlot>();
  org::load({relay_->ws_url(), "tok-ilse-1", account::relay_call()}, {}, false, org::OrgTab::Audit, slot,
            std::make_shared<org::OrgLoading>(true));
  auto u = slot->exchange(std::nullopt);
  ASSERT_TRUE(u && std::holds_alternative<org::Loaded>(*u));
  // This is a reference into u, so u has to stay alive and unchanged while the entries are used.
  const auto& entries = std::get<org::Loaded>(*u).data.entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["action"], "device.enroll");
}

// Three jobs in a row: one succeeds, one meets a final refusal and one cannot reach its relay. The
// first two remove the file, the last one leaves it.
TEST_F(SetupRedeem, RefusalsDropTheJobOnlyWhenTryingAgainIsPointless) {
  // The job's own consent word wins over the reply's.
  std::string once = code({{"max_uses", 1}});
  write_job(once, "", "ask");
  redeem();
  EXPECT_EQ(hostside::effective_consent_mode(), hostside::ConsentMode::Ask);
  EXPECT_FALSE(fs::exists(setup_service::pending_setup_path()));
  EXPECT_EQ(shared_->device_name.get(), browser_login::device_name()) << "a job without a name keeps the PC's own";

  // Used up: final, the job goes.
  write_job(once, "x", "");
  redeem();
  EXPECT_FALSE(fs::exists(setup_service::pending_setup_path()));
  EXPECT_NE(slurp(pc_.path / "capture.log").find("setup: redeeming the code failed: Code wurde schon verwendet"),
            std::string::npos);

  // A relay that is gone: transient, the job stays for the next check.
  shared_ = app_core::make_host_state({"ws://127.0.0.1:1/vn/ws", "", "", {}, false, true, 0});
  shared_->host_id.set(id_);
  write_job(code(), "x", "");
  redeem();
  EXPECT_TRUE(fs::exists(setup_service::pending_setup_path()));
}

TEST_F(SetupRedeem, TheHostsRegistrationStartsTheWaitingJob) {
  write_job(code(), "Kasse Süd", "");
  // With the ID cleared the job cannot start until the registration supplies one, so a redeemed
  // job proves that the callback came after the ID was set.
  shared_->host_id.set("");
  hostside::HostLinkConfig cfg;
  // This is the secret registered in SetUp, so the relay must hand out the same ID, which is
  // checked at the end.
  cfg.secret = std::string(64, 'e');
  cfg.shared = shared_;
  setup_service::set_service_check_for_tests([] { return false; });
  // The callback holds its own shared pointer, so the host state stays alive as long as the link
  // may call it.
  cfg.on_registered = [s = shared_] { setup_service::start_pending_setup(s); };
  std::thread link([cfg] { (void)hostside::control_connection(cfg); });
  auto until = std::chrono::steady_clock::now() + 30s;
  // Both conditions are needed: the worker may still be busy when the file disappears, and before
  // the registration it is not running although the file exists.
  while ((fs::exists(setup_service::pending_setup_path()) || setup_service::redeem_running().load()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  // The link thread runs until its connection ends, so the relay has to stop before join(), which
  // would otherwise wait forever.
  relay_->stop();  // ends the control connection
  link.join();
  EXPECT_FALSE(fs::exists(setup_service::pending_setup_path())) << "the job was not redeemed within 30 s";
  EXPECT_EQ(shared_->host_id.get(), id_);
  EXPECT_EQ(shared_->device_name.get(), "Kasse Süd");
  // This fixture has no TearDown, so the process-wide service check is reset here.
  setup_service::set_service_check_for_tests({});
}

}  // namespace
