// The central area: camera tiles in a grid or a strip, the shared screens, and the
// main share with zoom or, while controlling its sender, as the control surface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

// Central area: tiles, the shared screen and the control surface. `events` are
// the frame's window-system events for the control mapping (may be empty).
struct FrameInput;
void video_area(const MeetView& view, MeetWindowState& state, const MeetPictures& pictures, const MeetColors& c,
                const FrameInput& input);

}  // namespace meetwindow
