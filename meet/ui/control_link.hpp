// The meeting window's side of in-meeting control: the frame's window-system
// events, the housekeeping at the start and end of a frame, the mapping of the
// input over the controlled picture, and the keyboard-capture flags.
#pragma once

#include <optional>
#include <vector>

#include "app/gui_frame.hpp"
#include "base/clock.hpp"
#include "meet/ui/meet_types.hpp"

namespace meetwindow {

// What one frame brought from the window system.
struct FrameInput {
  std::vector<main::InputEvent> events;
  std::optional<bool> focused;  // none: unknown
  base::Clock::time_point now{};
  int mods = 0;  // GLFW modifier bits held in this frame
  // Set by the housekeeping: events the control mapping took (no widget sees them).
  std::vector<bool> consumed;
  bool repaint_soon = false;  // the keyboard is captured: repaint within 50 ms
};
FrameInput frame_input(const main::Frame* frame, const MeetWindowState& state);

ControlEvent special_event(uint8_t code);
bool keyboard_captured(const MeetWindowState& state);
bool keyboard_released(const MeetWindowState& state);
void set_keyboard_captured(MeetWindowState& state, bool on);
bool any_button_held(const MeetWindowState& state);
// Appends button releases and "release all" to the control queue and resets the input.
void release_buttons(MeetWindowState& state);
// Clears held buttons, the Escape instant, the last position, the wheel rest and both flags.
void reset_control_input(MeetWindowState& state);

// Steps at the start of a frame: a new target, focus loss, a long Escape, captured keys.
void control_start_of_frame(const MeetView& view, MeetWindowState& state, FrameInput& input);
// Removes the consumed keys and text from the toolkit's input of this frame.
void hide_consumed_input(const FrameInput& input);
// The input over the controlled picture (`rect` the picture, `aspect` its aspect).
void control_picture_input(MeetWindowState& state, const FrameInput& input, Rect rect, float aspect,
                           std::optional<Rect> region, bool pointer_over);
// Step at the end of a frame: releases when the controlled picture was not drawn.
void control_end_of_frame(const MeetView& view, MeetWindowState& state);

}  // namespace meetwindow
