// How soon a participant is heard again after unmuting itself: the mute orders of the voice
// test's table (the host mutes, the participant mutes, both, twice), each ended by the
// participant's own unmute, in real `ondara` meeting windows through od-relay. Measured from
// the moment the microphone button goes up to the first 10 ms of the participant's tone at
// the listener's speaker (a null sink recorded from its monitor). Each run is one meeting.
// Runs: ONDARA_BENCH_RUNS (default 2). Needs root (the private network) and an X display.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/meet/voice_meeting.hpp"

namespace {

using namespace std::chrono_literals;
using namespace voicemeet;

constexpr int kTargetMs = 1000;

int runs() {
  const char* v = std::getenv("ONDARA_BENCH_RUNS");
  int n = v ? std::atoi(v) : 2;
  return n > 0 ? n : 2;
}

using UnmuteHeard = VoiceMeeting;

TEST_F(UnmuteHeard, FromTheButtonToTheListenersSpeaker) {
  ASSERT_NO_FATAL_FAILURE(open_path(0us, 0us));
  struct Row {
    const char* what;
    std::vector<Who> mutes;  // then the participant unmutes
  } rows[] = {
      {"host mutes", {Who::Host}},
      {"participant mutes", {Who::Self}},
      {"participant mutes, host mutes", {Who::Self, Who::Host}},
      {"host mutes twice", {Who::Host, Who::Host}},
      {"host mutes (again after an unmute)", {Who::Host}},
  };
  std::printf("heard again after the own unmute, from the button's release (target: under %d ms)\n", kTargetMs);
  std::vector<int> all;
  for (int run = 1; run <= runs(); ++run) {
    MuteRoom r;
    ASSERT_NO_FATAL_FAILURE(open_mute_room(r, "run" + std::to_string(run)));
    for (const Row& row : rows) {
      for (Who who : row.mutes) {
        mute_step(r, who);
        std::this_thread::sleep_for(2500ms);
      }
      const size_t at = mute_step(r, Who::Self);
      const auto back = heard_from(r, at, true);
      ASSERT_TRUE(back) << "run " << run << ", " << row.what << ": P not heard again" << why(*r.p);
      const int ms = int((*back - at) / 48);
      all.push_back(ms);
      std::printf("run %d  %-36s then unmutes: heard after %4d ms  %s\n", run, row.what, ms,
                  ms < kTargetMs ? "meets" : "misses");
      std::this_thread::sleep_for(1500ms);
    }
  }
  std::sort(all.begin(), all.end());
  const int met = int(std::count_if(all.begin(), all.end(), [](int ms) { return ms < kTargetMs; }));
  std::printf("%zu unmutes: median %d ms, largest %d ms; %d within the target: %s\n", all.size(),
              all[all.size() / 2], all.back(), met, met == int(all.size()) ? "meets" : "misses");
}

}  // namespace
