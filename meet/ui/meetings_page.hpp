// The Meet page of the main window: start a meeting, join one by ID and
// password, and rejoin or tidy the user's own meetings that are still running.
#pragma once

#include <optional>
#include <string>

#include "meet/ui/meet_screen.hpp"

namespace app_meet {

// The whole page, two columns, with the page body's copies of the second accent,
// muted and text colours; also does the page's background work (the creation
// result, the running list's refresh).
void meetings_page(app_core::App& app, main::Rgba violet, main::Rgba muted, main::Rgba text);

// What the join card does with the typed fields: none and the status text set
// when the ID is blank, else the meeting to launch.
std::optional<meet::MyMeeting> join_card_meeting(app_core::App& app, MeetScreen& s);
// A join or removal asked for from the running list in this frame.
void apply_running_requests(app_core::App& app, MeetScreen& s, const std::optional<meet::MyMeeting>& join,
                            const std::optional<std::string>& remove);
// Takes a creation result and starts the running list's refresh when it is not loaded.
void meetings_background(app_core::App& app, MeetScreen& s);

}  // namespace app_meet
