// Sharing the connection's estimated capacity between the camera and the shared
// screen, stepping the camera between its three levels by capacity and processor
// load, and the transfer statistics of a running meeting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace meetui {

struct RunningMeeting;

struct CameraLevel {
  uint32_t width = 0, height = 0, fps = 0;
  uint32_t least = 0, most = 0;  // camera rate bounds, bit/s
  std::string_view name;
};
// Levels 0..2; larger values count as 2.
const CameraLevel& camera_level(uint8_t level);

struct RateSplit {
  uint32_t camera = 0, screen = 0, check = 0;  // C, R and A, bit/s
  bool operator==(const RateSplit&) const = default;
};
// `estimate` 0: the transport has none.
RateSplit split_rates(uint64_t estimate, bool camera_on, bool sharing);

// The hold-off memory of the automatic camera level.
struct QualityMemory {
  uint64_t checks = 0;       // counter of splits seen by the check
  uint32_t overload = 0;     // checks in a row with a load above 0.6
  bool stepped_down = false;
  uint64_t last_down = 0;    // check number of the last step down
  uint64_t hold_off = 0;     // length of the last hold-off
  uint64_t up_not_before = 0;
};

struct QualityInput {
  uint8_t level = 1;
  uint32_t check_rate = 0;  // A
  float encode_ms = 0, background_ms = 0;
};
struct QualityStep {
  uint8_t from = 0, to = 0;
  std::string line;  // the diagnostic line, without the "[camera] " prefix
};
// One split's check; none when this split runs no check or the level stays.
std::optional<QualityStep> quality_check(QualityMemory& mem, const QualityInput& in);

// |last - next| / last >= 0.34, a last rate of 0 counting as 1.
bool rate_changed(uint32_t last, uint32_t next);

struct RateState {
  std::optional<base::Clock::time_point> last_split;
  QualityMemory quality;
  float encode_ms = 0;  // per camera picture, from the pipeline's counters
};

// Tick step 10 (every 3 s): split, quality check, encoders re-made on a large change.
void rates_step(RunningMeeting& m);
// Tick step 11 with a camera pipeline: own preview and camera status.
void camera_preview_step(RunningMeeting& m);
// Tick step 14 (at most once a second).
void stats_step(RunningMeeting& m);

}  // namespace meetui
