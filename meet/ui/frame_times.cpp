/*
 * Tracks the longest frame and a frame count by comparing each start with the start and end stored
 * for the previous frame, so frame_started and frame_ended must alternate.
 */
#include "meet/ui/frame_times.hpp"

#include <algorithm>
#include <utility>

namespace app_meet {

void frame_started(FrameTimes& t, base::Clock::time_point now) {
  if (t.last_start && t.last_end) {
    auto gap = now - *t.last_start;
    auto work = *t.last_end - *t.last_start;
    auto asked = t.last_due && *t.last_due > *t.last_end ? *t.last_due - *t.last_end : base::Clock::duration::zero();
    // Gap 100 ms, asked wait 80, work 8 gives 20. Woken after 30 ms instead, the difference is 0
    // and the work of 8 counts.
    auto took = std::max(gap - std::min(asked, gap), work);
    if (std::exchange(t.restart, false)) {
      t.longest = took;
      t.frames = 1;
    } else {
      t.longest = std::max(t.longest, took);
      ++t.frames;
    }
  }
  t.last_start = now;
}

void frame_ended(FrameTimes& t, base::Clock::time_point now, std::optional<base::Clock::time_point> due, bool changed) {
  t.last_end = now;
  t.last_due = due;
  if (changed) t.restart = true;
}

std::string frame_times_item(const FrameTimes& t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.longest).count();
  return "meet.frametime:" + std::to_string(ms) + ":" + std::to_string(t.frames);
}

}  // namespace app_meet
