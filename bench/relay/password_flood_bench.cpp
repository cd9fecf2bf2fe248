// 200 wrong meeting passwords at once from eight addresses against a real od-relay; per
// run the p99 of `/vn/health` and of a remote session's echo through the same relay,
// quiet and under the flood, beside the target (under 20 ms while the flood runs).
// Then two open-loop floods (a new connection every 10 ms, whatever the relay answers):
// 1,000 wrong sign-ins from 200 addresses and 1,000 wrong meeting passwords from 250,
// each while health is asked every 10 ms and a new remote session pairs every second:
// health p99 under 20 ms, every pairing under 100 ms, the requests past the limits
// answered 429 with Retry-After.
// Runs: ONDARA_BENCH_RUNS (default 5; the open-loop floods once each per run).
#include <gtest/gtest.h>

#include <cstdlib>

#include "bench/relay/password_flood_open.hpp"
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

constexpr double kPairingTargetMs = 100;
// A meeting locks after 50 wrong tries; what the workers had in hand then still answers 403.
constexpr int kMeetingLimit = 50, kInHand = 32 + 4;

const char* verdict(bool ok) { return ok ? "meets" : "misses"; }

void print_open(const char* what, const openflood::Figures& f, bool past_limits_ok, const std::string& limits) {
  int failed = 0;
  for (double ms : f.health) failed += ms < 0;
  int unpaired = 0;
  for (double ms : f.pairing) unpaired += ms < 0;
  const double h = flood::p99_ms(f.health), p = flood::max_ms(f.pairing);
  std::printf("%s: 1000 requests in %.1f s, load %.1f\n", what, f.seconds, load_average());
  std::printf("  health p99 %7.2f ms over %zu probes (%d failed)     target < %.0f ms   %s\n", h, f.health.size(),
              failed, kTargetMs, verdict(h < kTargetMs && failed == 0));
  std::printf("  pairing max %6.2f ms over %zu sessions (%d unpaired)  target < %.0f ms  %s\n", p, f.pairing.size(),
              unpaired, kPairingTargetMs, verdict(p < kPairingTargetMs && unpaired == 0));
  std::string st;
  for (const auto& [code, n] : f.statuses) st += " " + std::to_string(code) + ":" + std::to_string(n);
  const int n429 = f.statuses.count(429) ? f.statuses.at(429) : 0;
  std::printf("  answers%s; 429s %d, with Retry-After %d   target: %s   %s\n", st.c_str(), n429, f.with_retry_after,
              limits.c_str(), verdict(past_limits_ok && f.with_retry_after == n429 && !f.statuses.count(0)));
}

TEST(PasswordFlood, OpenLoopSignInsAndMeetingPasswords) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  std::printf("open-loop floods, %u cores\n", std::thread::hardware_concurrency());
  for (int run = 1; run <= runs(); ++run) {
    {
      testing_relay::RelayProcess relay({"--insecure", "--token", "alice:tok-a"});
      auto f = openflood::run(relay, 1000, 200, openflood::sign_in_post);
      // Five tries per address stay within its limit: only the workers' bound turns some away.
      const int wrong = f.statuses.count(200) ? f.statuses.at(200) : 0;
      const int n429 = f.statuses.count(429) ? f.statuses.at(429) : 0;
      std::printf("run %d ", run);
      print_open("wrong sign-ins from 200 addresses", f, wrong + n429 == 1000,
                 "every answer the page or 429 with Retry-After");
    }
    {
      testing_relay::RelayProcess relay({"--insecure", "--token", "alice:tok-a"});
      const std::string meeting = openflood::make_meeting(relay);
      ASSERT_FALSE(meeting.empty()) << "meeting not created";
      auto f = openflood::run(relay, 1000, 250, [&](int i) {
        return "GET /api/meeting/" + meeting + "/teilnehmer?pass=falsch" + std::to_string(i) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      });
      const int wrong = f.statuses.count(403) ? f.statuses.at(403) : 0;
      std::printf("run %d ", run);
      print_open("wrong meeting passwords from 250 addresses", f, wrong <= kMeetingLimit + kInHand,
                 "429 with Retry-After past the meeting's 50 tries");
    }
  }
}

}  // namespace
