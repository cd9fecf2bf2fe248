// The mouse, keyboard and waiting actions of a step, carried out as the session's
// ordinary input messages to the controlled PC.
#pragma once

#include <string>
#include <string_view>

namespace assist {

class CorvoAssistant;

// True for "click", "move", "drag", "scroll", "type", "key" and "wait".
bool is_input_action(std::string_view type);
// Carries the action out and gives its result text ("clicked", "typed", "stopped" …).
std::string input_action(CorvoAssistant& a, std::string_view type, std::string_view action_json);

}  // namespace assist
