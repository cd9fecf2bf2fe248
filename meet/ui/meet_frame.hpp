// The meeting screen's work of one frame: the running meeting, the ended view
// with its reopen offer, or the pre-join screen with the join worker; the
// participant refresh and the error toast. And the bodies of the extra native
// windows (meeting window, session window).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "meet/ui/meet_screen.hpp"

struct ImGuiContext;
namespace main {
struct Frame;
}

namespace app_meet {

inline constexpr std::chrono::milliseconds kParticipantRefresh{5000};
inline constexpr std::chrono::milliseconds kCameraStartDelay{600};

// Draws the meeting screen into the window of `ctx` and does the frame's meeting work.
void poll_meeting(app_core::App& app, ImGuiContext* ctx, main::Frame& frame);

// The alpha of the error toast `seconds` after it was set; none once it is gone.
std::optional<float> toast_alpha(double seconds);

// The main window's meeting step: keeps the meeting window open while the
// meeting screen is, or draws the screen over the main window when no further
// native window can be opened (then true).
bool main_window_meeting(app_core::App& app, ImGuiContext* ctx, main::Frame& frame);

}  // namespace app_meet

namespace app_frame {

// Body of the meeting window "vn_meet".
void meeting_window_frame(app_core::App& app, bool& close, ImGuiContext* ctx, main::Frame& frame);

}  // namespace app_frame
