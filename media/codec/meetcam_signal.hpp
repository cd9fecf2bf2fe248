// The process-wide camera frame signal: a counter of stored camera pictures
// with a condition variable, so consumers wait instead of polling.
#pragma once

#include <chrono>
#include <cstdint>

namespace meetcam {

// Called by a camera thread after each stored picture: counter + 1, all waiters woken.
void signal_frame();
uint64_t frame_count();
// Returns once the counter differs from `seen` or `limit` (below a second) has passed.
void wait_frame(uint64_t seen, std::chrono::nanoseconds limit);

}  // namespace meetcam
