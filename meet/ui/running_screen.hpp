// The running-meeting screen: one frame of a joined meeting (tick, pictures,
// input, drawing, actions, region request, the window around sharing, leaving),
// the waiting room, the expired end, and the compact window.
#pragma once

#include <array>
#include <optional>

#include "meet/ui/meet_screen.hpp"

struct ImGuiContext;
namespace main {
struct Frame;
}

namespace app_meetrun {

using app_meet::Instant;

inline constexpr std::chrono::milliseconds kRegionRepeat{3000};
inline constexpr std::chrono::milliseconds kExclusionRetry{500};
inline constexpr std::chrono::milliseconds kShareFrameInterval{33};

// One frame of the running meeting in the window of `ctx` (`frame` takes its commands).
void running_screen(app_core::App& app, ImGuiContext* ctx, main::Frame& frame, const meet::MyMeeting& info);

// The region request of a frame for the shown share of `participant`; the
// command text to queue, or none when the last one still stands.
std::optional<std::string> region_request(app_meet::MeetScreen& s, uint64_t participant, Instant now);
// The raw command text {"t":"region-req",...}; non-finite numbers as null.
std::string region_command(uint64_t participant, const std::array<float, 4>& r);

// Full screen ends when nobody is controlled any more.
void fullscreen_end(app_meet::MeetScreen& s, main::Frame& frame);
// Minimise and compact window when sharing starts, back when it stops; 33 ms frames while sharing.
void window_changes_around_sharing(app_core::App& app, app_meet::MeetScreen& s, main::Frame& frame);

// Ends the running meeting without waiting on the GUI thread for its network threads.
void drop_meeting(app_core::App& app, app_meet::MeetScreen& s);
// Ends the meeting for leaving: control, textures, compact window, full screen.
void leave_meeting(app_core::App& app, app_meet::MeetScreen& s, main::Frame& frame);

// The compact window's panel content; its actions are appended.
void compact_window_body(meetwindow::MeetActions& actions, const meetwindow::MeetWindowInput& input,
                         const meetwindow::MeetPictures& pictures, bool& show_self);
// Body of the compact window (native or embedded).
void compact_window_frame(const meetwindow::MeetWindowInput& input, const meetwindow::MeetPictures& pictures,
                          bool& show_self, meetwindow::MeetActions& actions, bool& close, main::Frame& frame);

}  // namespace app_meetrun
