// What each of the meeting window's actions does to the running meeting, the
// screen and the settings files, and the work after a frame's actions.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "meet/ui/meet_screen.hpp"

namespace main {
struct Frame;
}
namespace meetui {
struct ViewerRequest;
}

namespace app_meetrun {

inline constexpr size_t kClipboardChars = 32000;

// What a frame's actions leave for the work after them.
struct ActionOutcome {
  bool leave = false;
  std::optional<std::pair<std::string, std::string>> control_now;  // vnid, name
  std::optional<std::string> refused_share;
};

// Applies the actions in order; once the meeting is gone the rest is dropped.
ActionOutcome apply_actions(app_core::App& app, app_meet::MeetScreen& s, const meet::MyMeeting& info,
                            const meetwindow::MeetActions& actions, main::Frame& frame);

// The toast, the received clipboard, full screen, the window around sharing,
// the viewer session and leaving, in this order.
void after_actions(app_core::App& app, app_meet::MeetScreen& s, ActionOutcome& outcome,
                   std::optional<meetui::ViewerRequest> viewer_request, main::Frame& frame);

// The settings files' words.
std::string_view echo_mode_word(uint8_t mode);
std::string_view video_quality_word(uint8_t quality);

// The first `max` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t max);

// The system clipboard through the GUI toolkit (tests replace it).
struct ClipboardAccess {
  std::function<std::optional<std::string>()> read;
  std::function<void(const std::string&)> write;
};
ClipboardAccess& clipboard();

}  // namespace app_meetrun
