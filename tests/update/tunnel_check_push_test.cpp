// The operator switches a registered PC's tunnel at od-relay: the relay tells the
// PC's host "tunnel_check", and the host leaves tunnel-check.flag for the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> host_env(const testing_relay::RelayProcess& relay, const fs::path& host_dir) {
  return {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=geheim77",
          "VN_CONFIG=" + host_dir.string(), "HOME=" + host_dir.string(), "PATH=/usr/bin:/bin",
          "VN_REGISTRY_ROOT=" + (host_dir / "registry").string()};
}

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
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara", host_env(relay, host_dir));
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

// The operator switches the tunnel on while the PC's program is away (an agent restarting):
// the relay tells it once it is back, and tells each new connection again until the PC has
// asked about its tunnel (this one has no service that would ask).
TEST(TunnelCheckPush, ASwitchWhileTheHostIsAwayIsToldWhenItIsBack) {
  testsupport::TempDir dir{"od-tunpush"};
  testing_relay::RelayProcess relay({"--insecure"});
  const fs::path host_dir = dir.path / "host";
  fs::create_directories(host_dir);
  const fs::path flag = host_dir / "tunnel-check.flag";
  std::optional<testsupport::HeadlessHost> host;
  host.emplace(ONDARA_BUILD_DIR "/ondara", host_env(relay, host_dir));
  auto id = host->id(15s);
  ASSERT_TRUE(id) << "the host did not register";
  host.reset();
  ASSERT_EQ(operator_command(relay.data(), *id, "enable --org 7"), 0);
  // The relay looks at the switches every 2 s: it has seen the switch with the PC offline.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(flag));
  host.emplace(ONDARA_BUILD_DIR "/ondara", host_env(relay, host_dir));
  ASSERT_EQ(host->id(15s), id);
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(flag); }, 15s)) << "not told after coming back";

  host.reset();
  fs::remove(flag);
  host.emplace(ONDARA_BUILD_DIR "/ondara", host_env(relay, host_dir));
  ASSERT_EQ(host->id(15s), id);
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(flag); }, 15s)) << "not told again before the PC asked";
}

}  // namespace
