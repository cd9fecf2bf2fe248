// 200 wrong meeting passwords at once from eight addresses against a real od-relay; per
// run the p99 of `/vn/health` and of a remote session's echo through the same relay,
// quiet and under the flood, beside the target (under 20 ms while the flood runs).
// Runs: ONDARA_BENCH_RUNS (default 5).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/relay/password_flood.hpp"

namespace {

constexpr double kTargetMs = 20;

int runs() {
  const char* v = std::getenv("ONDARA_BENCH_RUNS");
  int n = v ? std::atoi(v) : 5;
  return n > 0 ? n : 5;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

TEST(PasswordFlood, HealthAndEchoWhileTheFloodRuns) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  std::printf("p99 while 200 wrong passwords arrive at once (target: under %.0f ms), %u cores\n", kTargetMs,
              std::thread::hardware_concurrency());
  int met = 0, total = runs();
  for (int run = 1; run <= total; ++run) {
    testing_relay::RelayProcess relay({"--insecure", "--token", "alice:tok-a"});
    auto r = flood::run(relay);
    ASSERT_TRUE(r.why.empty()) << r.why;
    ASSERT_GT(flood::min_ms(r.busy_health), 0) << "a health probe failed";
    ASSERT_GT(flood::min_ms(r.busy_echo), 0) << "an echo was lost";
    const double h = flood::p99_ms(r.busy_health), e = flood::p99_ms(r.busy_echo);
    const bool meets = h < kTargetMs && e < kTargetMs;
    met += meets;
    std::printf("run %d  health %6.2f ms (quiet %5.2f)  echo %6.2f ms (quiet %5.2f)  429s %3d  load %.1f  %s\n", run, h,
                flood::p99_ms(r.quiet_health), e, flood::p99_ms(r.quiet_echo), r.statuses[429], load_average(),
                meets ? "meets" : "misses");
  }
  std::printf("%d of %d runs within the target: %s\n", met, total, met == total ? "meets" : "misses");
}

}  // namespace
