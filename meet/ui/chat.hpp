// The chat tab: bubbles, the typing line and the input row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void chat_messages(const MeetView& view, const MeetColors& c);
void chat_input(MeetWindowState& state, const MeetColors& c, MeetActions& actions);

}  // namespace meetwindow
