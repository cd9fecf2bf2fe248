// Bodies of the floating notices: joining, control requests, the echo warning and
// the joined toasts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void join_notice(const MeetColors& c);
void control_request_notice(const MeetColors& c, const ControlRequest& request, MeetActions& actions);
void echo_notice(const MeetColors& c, bool& settings_open, bool& echo_notice_hidden);
void joined_toast(const MeetColors& c, std::string_view name);

}  // namespace meetwindow
