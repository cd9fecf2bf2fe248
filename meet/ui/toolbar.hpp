// The meeting toolbar row: the information strip, the participant pill and the
// round buttons that fit, the rest behind an overflow button; and the
// dispatcher that performs a pressed item's action.
#pragma once

#include <cstdint>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/theme.hpp"
#include "meet/ui/toolbar_items.hpp"

namespace leiste {

// What the item list reads of one frame's input and window state.
ToolbarFacts toolbar_facts(const meetwindow::MeetView& input, const meetwindow::MeetWindowState& window);

// The participant pill's width for this many tiles (own tile included).
float participant_pill_width(size_t tiles);

// Performs a toolbar action byte (0 to 15; others do nothing). Never fails.
void run_toolbar_action(uint8_t action, const meetwindow::MeetView& input, meetwindow::MeetWindowState& window,
                        meetwindow::MeetActions& actions);

// The whole row in the area the window reserves for it, once per frame.
void toolbar(const meetwindow::MeetView& input, meetwindow::MeetWindowState& window,
             const meetwindow::MeetTheme& theme, meetwindow::MeetActions& actions);
// The same with the colour set built from the current palette (the meeting window's top bar).
void toolbar(const meetwindow::MeetView& input, meetwindow::MeetWindowState& window, meetwindow::MeetActions& actions);

}  // namespace leiste

namespace meetwindow {
using leiste::run_toolbar_action;
}  // namespace meetwindow
