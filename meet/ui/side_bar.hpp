// The side bar: tab row, people with the waiting room, info lines; and the lobby
// notices that float over the picture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void side_bar(const MeetColors& c, MeetWindowState& state, const MeetView& view, MeetActions& actions);
void side_bar_tabs(const MeetColors& c, bool& side_bar_open, SidebarTab& tab);
void people_list(const MeetView& view, const MeetColors& c, MeetActions& actions);
void info_list(const std::vector<std::string>& lines, const MeetColors& c);
void lobby_request(const MeetColors& c, const WaitingEntry& entry, MeetActions& actions);
void lobby_summary(const MeetColors& c, const MeetView& view, MeetActions& actions, bool& side_bar_open,
                   SidebarTab& tab);

}  // namespace meetwindow
