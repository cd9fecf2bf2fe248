// The window runner's input events of one frame as the session sees them. Copy,
// cut and paste are made from Ctrl+C/X/V, Shift+Delete and Shift+Insert here:
// the toolkit of this build does not make such events itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/gui_frame.hpp"
#include "viewer/session_input.hpp"

namespace app_session {

// `clipboard` gives the local clipboard's text for a paste (empty: no paste event).
std::vector<InputEvent> session_events(const std::vector<main::InputEvent>& events,
                                       const std::function<std::string()>& clipboard);

}  // namespace app_session
