#include "meet/ui/frame_times.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using app_meet::FrameTimes;
using Clock = base::Clock;

// Frames as (start, end, asked wait after the end, joined or left) in ms; the figure
// after the last one has started.
struct Frame {
  int start, end, wait;
  bool changed = false;
};

FrameTimes run(const std::vector<Frame>& frames) {
  FrameTimes t;
  const Clock::time_point t0(std::chrono::seconds(1000));
  for (const auto& f : frames) {
    app_meet::frame_started(t, t0 + std::chrono::milliseconds(f.start));
    app_meet::frame_ended(t, t0 + std::chrono::milliseconds(f.end), t0 + std::chrono::milliseconds(f.end + f.wait),
                          f.changed);
  }
  return t;
}

TEST(MeetFrameTimes, TheWaitAFrameAskedForIsNotCountedButEveryStallIs) {
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    int longest_ms;
    uint64_t frames_counted;
  };
  const Row rows[] = {
      {"steady 16 ms frames", {{0, 4, 16}, {20, 25, 16}, {41, 44, 16}, {60, 62, 16}}, 5, 3},
      {"idle 60 ms waits are no frame time", {{0, 5, 60}, {65, 70, 60}, {130, 133, 60}}, 5, 2},
      {"a frame that blocks 900 ms", {{0, 4, 16}, {20, 920, 16}, {936, 940, 16}}, 900, 2},
      {"the loop late for the frame", {{0, 4, 16}, {400, 404, 16}}, 384, 1},
      {"woken before its wait ended", {{0, 4, 60}, {10, 14, 60}}, 4, 1},
      // The leave's frame starts the count; what came before it is forgotten.
      {"a slow join forgotten at the leave", {{0, 300, 16}, {316, 320, 16, true}, {336, 340, 16}, {356, 360, 60}}, 4, 2},
  };
  for (const auto& r : rows) {
    auto t = run(r.frames);
    EXPECT_EQ(t.longest, std::chrono::milliseconds(r.longest_ms)) << r.name;
    EXPECT_EQ(t.frames, r.frames_counted) << r.name;
  }
  auto t = run({{0, 4, 16}, {20, 923, 16}, {939, 941, 16}});
  EXPECT_EQ(app_meet::frame_times_item(t), "meet.frametime:903:2");
}

}  // namespace
