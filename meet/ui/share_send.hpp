// Sending the own shared screen from the meeting tick: the red frame and the
// sharing chip around it, 20 pictures a second with their keyframe cadence, the
// pointer position, and the crop to the region the viewers zoom into.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "meet/media/share_capture.hpp"

namespace meetui {

struct RunningMeeting;
struct RegionWish;

// The crop the wishes ask for (whole source without usable wishes).
meetschirm::CropRect combine_wishes(const std::vector<meetschirm::CropRect>& wishes);
// Whether a new crop replaces the one in force.
bool crop_replaces(const meetschirm::CropRect& in_force, const meetschirm::CropRect& next);
// Whether a picture of a share `age` old needs a keyframe when the last lies `since` back.
bool share_keyframe_due(base::Clock::duration age, base::Clock::duration since);
// Whether a pointer position is sent, given the last one sent.
bool pointer_moved(std::optional<std::pair<float, float>> last, float x, float y);

using CursorProbe = std::function<std::optional<std::pair<float, float>>(meetschirm::SourceKind, uint64_t)>;

// The crop in force is the runtime's `share_crop_request`; a share's start resets it.
struct ShareSendState {
  std::optional<base::Clock::time_point> next_pointer_check;
  std::optional<std::pair<float, float>> pointer_sent;
  CursorProbe cursor;  // none: the PC's own pointer
};

// Tick step 12.
void share_send_step(RunningMeeting& m);

}  // namespace meetui
