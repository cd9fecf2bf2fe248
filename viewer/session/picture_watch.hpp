// The viewer's picture watchdog: four times a second it classifies the picture's
// health, and asks the host for a key frame or a fresh picture when it stays stale.
// One tick is a pure step over the watch record so it can be driven by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_state.hpp"

namespace viewer {

enum class PictureState : uint8_t { Fine = 0, Blocked = 1, Stalled = 2, Lost = 3 };
std::string_view picture_state_name(PictureState s);

using PictureWatch = app_core::PictureWatch;  // kept in the shared host state under one lock

// What the task itself remembers between ticks.
struct WatchTask {
  bool had_picture = false;
  uint64_t picture_seq = 0;
  PictureState logged = PictureState::Fine;
};

enum class WatchRequest { None, Keyframe, Refresh };

struct TickResult {
  WatchRequest request = WatchRequest::None;
  std::vector<std::string> log_lines;  // in order, before the request is sent
};

// One tick at `now`, given the picture slot (present, sequence number) and the decoder's keyframe-wait flag.
TickResult watch_tick(PictureWatch& w, WatchTask& task, bool has_picture, uint64_t picture_seq, bool keyframe_wait,
                      uint64_t now);

}  // namespace viewer
