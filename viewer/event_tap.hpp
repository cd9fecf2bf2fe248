// The window's input events of one frame, in the order they happened, taken from
// the window's callbacks before the toolkit sees them. Copy, cut and paste are
// made from Ctrl+C/X/V, Shift+Delete and Shift+Insert here, as the toolkit swallows them.
#pragma once

#include <filesystem>
#include <vector>

#include "viewer/session_input.hpp"

struct GLFWwindow;

namespace app_session {

// Puts our callbacks in front of those already installed (they still run).
void install_event_tap(GLFWwindow* window);
// This frame's events; the list starts empty again.
std::vector<InputEvent> take_events();
// Files dropped on the window since the last call.
std::vector<std::filesystem::path> take_dropped_files();
// The user asked to close the window; the close itself was cancelled.
bool take_close_request();

}  // namespace app_session
