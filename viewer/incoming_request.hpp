// The main window's "Verbindungsanfrage" window: the person at this PC answers an
// incoming connection request there when the confirmation dialog process cannot.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/host_state.hpp"

namespace app_session {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whole seconds left of the 30 a request waits; 0 once they are over.
uint64_t request_seconds_left(SteadyTime asked_at, SteadyTime now);

// Draws the window for the pending request, unless the dialog process shows it, and
// stores a click's answer under that request's number. True when the window was drawn:
// the caller then asks for the next frame after 250 ms so the countdown keeps running.
bool show_incoming_request(app_core::HostState& shared, SteadyTime now);

}  // namespace app_session
