// The meeting window: one frame of the whole window content from the view, the
// lasting state and the pictures; the user's wishes come back as actions.
#pragma once

#include "meet/ui/meet_types.hpp"

struct ImGuiContext;
namespace main {
struct Frame;
}

namespace meetwindow {

// Draws the window into the context's current frame (between NewFrame and Render)
// and returns the actions in the order they happened. `frame` carries the frame's
// window-system events and takes the repaint requests; may be null (headless use).
MeetActions show(ImGuiContext* context, const MeetView& view, MeetWindowState& state, const MeetPictures& pictures,
                 main::Frame* frame = nullptr);

// The greatest body height of the settings dialog and the share picker.
float dialog_max_height(ImGuiContext* context);

}  // namespace meetwindow
