// A real screen session: the capture and encoder of the screen, the input gate
// with the system's input and clipboard, and the stale-picture record between them.
#pragma once

#include <optional>
#include <string>

#include "host/host_auth.hpp"
#include "host/session_start.hpp"

namespace hostside {

// The status text, or none when the session's thread cannot start.
std::optional<std::string> start_screen_session(SessionMedia media);

// Registers start_screen_session as the session start's media starter.
void install_screen_session();

}  // namespace hostside
