// The session shown inside the main window: its frame statistics and its body.
#pragma once

#include <functional>
#include <optional>

#include "ui/app.hpp"

namespace app_frame {

// Adds the interval since `last` (swapped with `now`) to the session frame
// statistics, capped at 2^32 - 1 microseconds; nothing on the first frame.
void count_session_frame(std::optional<base::Clock::time_point>& last, base::Clock::time_point now,
                         app_core::FrameStats& stats);
// Body of the session shown inside the main window, in every frame it is shown:
// the frame time counted, the session drawn by `show`, the next frame in 16 ms.
// (The window's update already hands dropped files to the session.)
void session_window_frame(app_core::App& app, main::Frame& frame, const std::function<void()>& show);

}  // namespace app_frame
