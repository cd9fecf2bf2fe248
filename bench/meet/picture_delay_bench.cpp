// The picture delay of a meeting whose sender's uplink is shaped to 1 Mbit/s behind a 1 s
// queue: real od-relay and `ondara` processes in a private network; the receiver reads the
// time stamps drawn into the sender's pictures. Each run is one 16 s meeting; per track it
// prints the delay after the first 3 s (largest and median) beside the target.
// Runs: ONDARA_BENCH_RUNS (default 3). Needs root (the private network and its shaper).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/meet_rtc/shaped_meeting.hpp"

namespace {

constexpr int kTargetMs = 400;

int runs() {
  const char* v = std::getenv("ONDARA_BENCH_RUNS");
  int n = v ? std::atoi(v) : 3;
  return n > 0 ? n : 3;
}

using PictureDelay = rtctest::ShapedMeeting;

TEST_F(PictureDelay, OnAOneMegabitUplinkAfterTheFirstThreeSeconds) {
  std::printf("picture delay after the first 3 s on a 1 Mbit/s uplink (target: largest under %d ms)\n", kTargetMs);
  int met = 0, total = runs();
  for (int run = 1; run <= total; ++run) {
    auto delays = delays_of_one_meeting();
    ASSERT_EQ(delays.size(), 2u) << "run " << run << ": no pictures with stamps on both tracks";
    bool all = true;
    for (const auto& d : delays) {
      const int largest = std::stoi(meettest::field(d, "max_after3s_ms"));
      const bool meets = largest < kTargetMs;
      all = all && meets;
      std::printf("run %d %-6s largest %4d ms  median %4s ms  pictures %3s  target < %d ms  %s\n", run,
                  meettest::field(d, "screen") == "1" ? "screen" : "camera", largest,
                  meettest::field(d, "median_after3s_ms").c_str(), meettest::field(d, "after3s").c_str(), kTargetMs,
                  meets ? "meets" : "misses");
    }
    met += all;
  }
  std::printf("%d of %d meetings within the target: %s\n", met, total, met == total ? "meets" : "misses");
}

}  // namespace
