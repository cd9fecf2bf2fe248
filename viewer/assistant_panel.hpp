// The assistant panel at the right edge of the session screen: the conversation,
// the status, a pending approval and the request field. It only reports what the
// user asked for; the session screen hands that to the assistant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "assist/assistant.hpp"
#include "viewer/session_screen.hpp"

namespace app_session {

inline constexpr float kAssistantPanelWidth = 380;  // at first
inline constexpr float kAssistantPanelMinWidth = 300;

// The panel's width this frame: the user's width, at least 300 and leaving the picture 100 points.
float assistant_panel_width(float wanted, float avail);

struct AssistantAnswers {
  std::optional<bool> approve;  // the answer to the pending approval
  bool allow_all = false;       // with it: allow every further command of this session
  bool stop = false;
  bool send = false;
  bool close = false;
  bool operator==(const AssistantAnswers&) const = default;
};

// The panel's content from a copy of the assistant's state; edits `input`, sets
// `uses_input` while its field has the keyboard. `enter` is this frame's Enter
// press without Shift.
AssistantAnswers assistant_panel_content(const assist::AssistantState& state, std::string& input, bool enter,
                                         bool& uses_input);
// The panel in an area of `size` at the cursor, and its answers carried out.
void draw_assistant_panel(SessionView& v, ImVec2 size, const std::vector<InputEvent>& events);
// Carries out the panel's answers on the assistant.
void carry_out_assistant(SessionView& v, const AssistantAnswers& answers);
// Makes the session window's assistants Corvo assistants with the window's key names.
void install_assistant();

}  // namespace app_session
