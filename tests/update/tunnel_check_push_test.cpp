// The operator switches a registered PC's tunnel at od-relay: the relay tells the
// PC's host "tunnel_check", and the host leaves tunnel-check.flag for the service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int operator_command(const fs::path& data, const std::string& id, const std::string& args) {
  std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay tunnel ") + args + " --data '" + data.string() +
                    "' --device " + id + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(TunnelCheckPush, SwitchingTheTunnelTellsTheHost) {
  testsupport::TempDir dir{"od-tunpush"};
  testing_relay::RelayProcess relay({"--insecure"});
  const fs::path host_dir = dir.path / "host";
  fs::create_directories(host_dir);
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=geheim77",
                                  "VN_CONFIG=" + host_dir.string(), "HOME=" + host_dir.string(), "PATH=/usr/bin:/bin",
                                  "VN_REGISTRY_ROOT=" + (host_dir / "registry").string()});
  auto id = host.id(15s);
  ASSERT_TRUE(id) << "the host did not register";
  const fs::path flag = host_dir / "tunnel-check.flag";
  EXPECT_FALSE(fs::exists(flag));

  ASSERT_EQ(operator_command(relay.data(), *id, "enable --org 18"), 0);
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(flag); }, 15s)) << "no tunnel_check after switching on";

  fs::remove(flag);
  ASSERT_EQ(operator_command(relay.data(), *id, "disable"), 0);
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(flag); }, 15s)) << "no tunnel_check after switching off";
}

}  // namespace
