// Small pieces of the host's control connection.
#include <gtest/gtest.h>

#include "host/host_control.hpp"
#include "tests/app/test_env.hpp"

namespace {

TEST(HostControl, TunnelCheckTriggerAnswers) {
  apptest::ConfigFolder cfg;
  EXPECT_EQ(hostside::signal_tunnel_check(), "Ondara service signalled");
  // Nothing removes this flag during the test, so the next call finds it and answers that the
  // signal is still pending.
  EXPECT_TRUE(std::filesystem::exists(cfg.cfg / "tunnel-check.flag"));
  EXPECT_EQ(hostside::signal_tunnel_check(), "already signalled - the Ondara service has not picked it up yet");
  // Neither "missing" nor "deeper" is created here, so the flag has no folder to land in and the
  // call has to report that instead of failing.
  setenv("VN_CONFIG", (cfg.dir.path / "missing" / "deeper").c_str(), 1);
  EXPECT_EQ(hostside::signal_tunnel_check(), "trigger file not writable - the service checks by itself");
}

TEST(HostControl, TimersFromTheEnvironment) {
  apptest::EnvGuard env{"VN_PING_SEK", "VN_STILL_SEK"};
  EXPECT_EQ(hostside::ping_interval().count(), 15);
  EXPECT_EQ(hostside::silence_limit().count(), 40);
  // Zero, text, an empty value and a negative number all fall back to the default of 15.
  for (const char* bad : {"0", "abc", "", "-3"}) {
    setenv("VN_PING_SEK", bad, 1);
    EXPECT_EQ(hostside::ping_interval().count(), 15) << bad;
  }
  setenv("VN_PING_SEK", "7", 1);
  setenv("VN_STILL_SEK", "9", 1);
  EXPECT_EQ(hostside::ping_interval().count(), 7);
  EXPECT_EQ(hostside::silence_limit().count(), 9);
}

TEST(HostControl, ViewerAddressFromTheIncomingRequest) {
  net::Incoming in;
  EXPECT_EQ(hostside::incoming_address(in), "");
  in.from = "198.51.100.7";
  EXPECT_EQ(hostside::incoming_address(in), "198.51.100.7");
  // The client_ip field wins over from, and its control characters are stripped.
  in.client_ip = "203.0.113.5\x01\n";
  EXPECT_EQ(hostside::incoming_address(in), "203.0.113.5");
  // Overlong input is cut: 100 characters become 64.
  in.client_ip = std::string(100, '9');
  EXPECT_EQ(hostside::incoming_address(in).size(), 64u);
}

}  // namespace
