// The viewer's picture watchdog: four times a second it classifies the picture's
// health, and asks the host for a key frame or a fresh picture when it stays stale.
// One tick is a pure step over the watch record so it can be driven by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

enum class PictureState : uint8_t { Fine = 0, Blocked = 1, Stalled = 2, Lost = 3 };
std::string_view picture_state_name(PictureState s);

// Kept in the shared host state under one lock; times are milliseconds since the process start.
struct PictureWatch {
  uint64_t still = 0;  // 0 or 1: `blocked` of the last Still
  uint64_t blocked_time = 0;
  bool asked = false;
  uint64_t ask_time = 0;
  bool asked_before = false;
  uint64_t last_ask = 0;
  bool hint = false;
  uint64_t hint_time = 0;
  uint64_t last_change = 0;
  uint64_t running_time = 0;
  uint64_t last_message = 0;
  uint64_t last_request = 0;
  uint32_t probes = 0;
  uint32_t refreshes = 0;
  uint32_t hints = 0;
  bool still_seen = false;
  bool refresh_sent = false;
  PictureState state = PictureState::Fine;

  // The reset at admission: everything cleared, the four times set to `now`.
  static PictureWatch fresh(uint64_t now);
};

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
