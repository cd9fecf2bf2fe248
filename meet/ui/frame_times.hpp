// How long the meeting window's frames take, measured at its frame tick: from one frame's
// start to the next one's, less the wait the window itself asked for after its work (but
// never less than the frame's own work). A window that never stalls keeps this near its
// drawing time; a wait on the GUI thread anywhere shows in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace app_meet {

struct FrameTimes {
  std::optional<base::Clock::time_point> last_start, last_end, last_due;
  // The longest frame since the last join or leave, that frame included, and how many
  // frames that covers.
  base::Clock::duration longest{};
  uint64_t frames = 0;
  bool restart = false;  // the frame measured next joined or left a meeting
};

void frame_started(FrameTimes& t, base::Clock::time_point now);
// `due`: when the frame asked for the next one (none: no wish); `changed`: it joined or left.
void frame_ended(FrameTimes& t, base::Clock::time_point now, std::optional<base::Clock::time_point> due, bool changed);

// The UI item that carries the figure: "meet.frametime:{longest ms}:{frames}".
std::string frame_times_item(const FrameTimes& t);

}  // namespace app_meet
