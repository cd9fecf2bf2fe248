// A flood of wrong meeting passwords against a real od-relay: the loop keeps answering
// everyone else, a remote session through it keeps echoing, the flood is turned away.
// How long the probes take under the flood is bench/relay/password_flood_bench's figure.
#include <gtest/gtest.h>

#include "tests/relay/password_flood.hpp"

namespace {

TEST(RelayAttack, PasswordFloodLeavesTheLoopAndSessionsResponsiveAndGets429) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay({"--insecure", "--token", "alice:tok-a"});
  auto r = flood::run(relay);
  ASSERT_TRUE(r.why.empty()) << r.why;
  ASSERT_GT(flood::min_ms(r.quiet_health), 0) << "health probe failed";
  ASSERT_GT(flood::min_ms(r.quiet_echo), 0) << "echo failed";

  constexpr int kAll = flood::kSources * flood::kPerSource;
  EXPECT_EQ(r.flooders_done, flood::kSources);
  EXPECT_EQ(r.statuses[403] + r.statuses[429], kAll) << "every flood request gets 403 or 429";
  EXPECT_GT(r.statuses[429], kAll / 2) << "most of the flood is turned away unchecked";
  ASSERT_FALSE(r.retry_after.empty());
  for (auto& v : r.retry_after) EXPECT_GE(std::stoi(v), 1) << v;
  EXPECT_GT(flood::min_ms(r.busy_health), 0) << "a health probe failed";
  EXPECT_GT(flood::min_ms(r.busy_echo), 0) << "an echo was lost";

  // The checks the limits let through (about 50 of 19 MiB Argon2id) ran on the relay's hash
  // workers, not on the threads that answer everyone else.
  std::printf("relay CPU under the flood: %.0f ms on its hash workers, %.0f ms on its other threads\n",
              r.cpu.named, r.cpu.others);
  EXPECT_GT(r.cpu.named, 2 * r.cpu.others) << "the password checks ran beside the connections";
  // And no probe was held anywhere near what a stalled relay shows.
  EXPECT_LT(flood::max_ms(r.busy_health), 1000);
  EXPECT_LT(flood::max_ms(r.busy_echo), 1000);
}

}  // namespace
