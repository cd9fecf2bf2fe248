// The bar under the top bar while this PC controls a participant's PC.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void control_panel(const ControlTarget& target, const MeetColors& c, MeetActions& actions, MeetWindowState& state);
std::string_view keyboard_hint_text(bool captured, bool released);

}  // namespace meetwindow
