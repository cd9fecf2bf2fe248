#pragma once

namespace main {

// Registers the meeting audio engine with the meeting side (once, at start-up).
void install_meeting_audio();

}  // namespace main
