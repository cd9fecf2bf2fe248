// Remote control inside a running meeting, both sides, as the meeting tick runs
// it: the controlled PC's host bar, share and inbox checks, the controller's
// answers, control events and picture watchdog, and the review of the control
// permissions this PC gave. Everything from other participants is untrusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meet/signal/room.hpp"

namespace meetui {

struct RunningMeeting;

// Sends the control events the window built this frame (JSON object texts) to the
// participant this PC controls; dropped unsent while it controls nobody.
void send_control_event(RunningMeeting& m, const std::vector<std::string>& events);
// Ends everything on leaving: sounds, grants, our control, camera, share, signalling, transport.
void stop_all_control(RunningMeeting& m);

// Ends our control of a participant (also clears `controlling`).
void stop_controlling(RunningMeeting& m, bool by_us, std::optional<std::string> notice = std::nullopt);
// Asks one participant for control; only its answer is taken.
void request_control_of(RunningMeeting& m, uint64_t participant);
// Asks whoever shares a screen (the first participant with a screen picture) for control.
void request_control_sharer(RunningMeeting& m);

// The grant texts of the host sessions live on this PC.
std::vector<std::string> live_grants();

// Tick steps 2 to 4.
void controlled_step(RunningMeeting& m);
void picture_watchdog(RunningMeeting& m);
void grant_review(RunningMeeting& m);

// The events of the control protocol.
void on_control_requested(RunningMeeting& m, const meetsig::ev::ControlRequested& e);
void on_control_answered(RunningMeeting& m, const meetsig::ev::ControlAnswered& e);
void on_fern_ctl(RunningMeeting& m, const meetsig::ev::FernCtl& e);
void on_control_give_back(RunningMeeting& m);

// A text from the other side without control characters, cut to `max` characters.
std::string clean_text(const std::string& text, size_t max);

}  // namespace meetui
