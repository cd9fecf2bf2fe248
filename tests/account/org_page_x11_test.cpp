// The real main window under Xvfb, signed in as an organisation admin, on the
// Devices page: the console loads from a real od-relay and lists the PC that
// joined through a set-up code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account/org_api.hpp"
#include "account/relay_call.hpp"
#include "account/setup_claim.hpp"
#include "net/account_session.hpp"
#include "base/files.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/slurp.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::slurp;

// The test process plays the PC itself through a bare client connection, while the window is a
// real child process that takes one picture and exits. What the page showed is then read from the
// item list it wrote.
TEST(OrgPageX11, TheSignedInDevicesPageShowsSixTabsAndTheJoinedPc) {
  testsupport::EnvGuard env{"VN_CONFIG", "VN_ALLOW_INSECURE_RELAY", "HOME"};
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testsupport::TempDir data("od-orgx11-relay"), pc("od-orgx11-pc"), cfg("od-orgx11-cfg");
  // ASSERT returns only from this lambda, so a failed command marks the test as failed without
  // ending it here.
  auto admin = [&](const std::string& args) {
    std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data.path.string() + "' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  admin("account add --handle ilse --email ilse@ostwerk.de --name Ilse");
  admin("org add --number 7 --name Ostwerk");
  admin("member add --org 7 --handle ilse --admin");
  admin("token add --handle ilse --token tok-ilse-1");
  // Started after the admin commands, on the folder they have filled.
  RelayProcess relay({"--insecure"}, data.path);

  // A PC registers with the hub and joins with a code.
  const std::string secret(64, 'd');
  // This connection stays open until the test ends, because the page is expected to list the PC as
  // "Online".
  Client control = Client::open(relay.ws_url());
  ASSERT_TRUE(control.text(net::host_register_text(secret, "PC", false)));
  auto reg = control.expect<net::Registered>();
  ASSERT_TRUE(reg);
  auto slot = std::make_shared<org::OrgSlot>();
  org::create_setup_code({relay.ws_url(), "tok-ilse-1", account::relay_call()},
                         std::get<json>(org::setup_create_body("Kasse-1234", "", 0, false, false)), false, slot);
  auto created = slot->exchange(std::nullopt);
  ASSERT_TRUE(created && std::holds_alternative<org::SetupCreated>(*created));
  // The same secret the PC registered with, so that the claim below speaks for that PC. VN_CONFIG
  // points to this folder only for the claim; the window gets another one.
  std::ofstream(pc.path / "identity.txt") << secret;
  ::chmod((pc.path / "identity.txt").c_str(), 0600);
  setenv("VN_CONFIG", pc.path.c_str(), 1);
  ASSERT_TRUE(account::claim_setup_code(relay.ws_url(), std::get<org::SetupCreated>(*created).code, reg->id, "Kasse Nord"));

  // The window's account.json, in the user folder under its HOME.
  setenv("HOME", cfg.path.c_str(), 1);
  ASSERT_TRUE(account::save_session({"ilse", "tok-ilse-1", 0}));
  fs::create_directories(cfg.path / "run");
  // A runtime folder has to belong to its user alone, so its mode is set to 0700.
  fs::permissions(cfg.path / "run", fs::perms::owner_all);
  const fs::path shot = cfg.path / "shot.jpg", items = cfg.path / "items.txt", err = cfg.path / "stderr.txt";
  const char* display = std::getenv("DISPLAY");
  // The child gets its whole environment from this list. Its config folder is not the PC's, so the
  // window runs as a different device from the one it lists. Software rendering avoids the need
  // for a graphics card under Xvfb.
  std::vector<std::string> envv = {"VN_RELAY=" + relay.ws_url(),
                                   "VN_ALLOW_INSECURE_RELAY=1",
                                   "VN_CONFIG=" + cfg.path.string(),
                                   "HOME=" + cfg.path.string(),
                                   "VN_REGISTRY_ROOT=" + (cfg.path / "registry").string(),
                                   "XDG_RUNTIME_DIR=" + (cfg.path / "run").string(),
                                   "VN_UI_ITEMS=" + items.string(),
                                   "OD_NO_WEBPANEL=1",
                                   "PATH=/usr/bin:/bin",
                                   "LIBGL_ALWAYS_SOFTWARE=1",
                                   std::string("DISPLAY=") + (display ? display : ":0")};
  std::vector<std::string> args = {ONDARA_BUILD_DIR "/ondara", "--shot", shot.string(), "--tab", "2", "--shotwait", "240"};
  pid_t pid = testsupport::exec_child(args, envv, err.string(), err.string());
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  // Polling instead of a blocking wait, so a window that never exits costs 90 seconds and not the
  // whole run.
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      // The child has been reaped and its number may be used again, so end_child must not get it.
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Comes before the ASSERTs, which would otherwise return and leave a hanging window behind.
  testsupport::end_child(pid);
  ASSERT_TRUE(ended) << slurp(err);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(err);
  const std::string listed = slurp(items);
  // The tab after each name marks its end, so "Gruppen" is not satisfied by a longer name that
  // merely starts the same way.
  for (const char* name : {"Geräte", "Gruppen", "Freigaben", "Einrichten", "Protokoll", "TeamViewer", "Fernsteuern",
                           "Umbenennen", "Entfernen", "Online"})
    EXPECT_NE(listed.find(std::string(name) + "\t"), std::string::npos) << name << "\n" << listed;
  // The size only shows that a picture was written; its content is not checked.
  EXPECT_GT(fs::file_size(shot), 1000u);
}

}  // namespace
