// The bodies the meeting window puts into its panels, notices and dialogs. Each
// draws into the current toolkit window and appends the user's wishes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

// Central area: tiles, the shared screen and the control surface. `events` are
// the frame's window-system events for the control mapping (may be empty).
struct FrameInput;
void video_area(const MeetView& view, MeetWindowState& state, const MeetPictures& pictures, const MeetColors& c,
                const FrameInput& input);

// Side bar.
void side_bar(const MeetColors& c, MeetWindowState& state, const MeetView& view, MeetActions& actions);
void side_bar_tabs(const MeetColors& c, bool& side_bar_open, SidebarTab& tab);
void people_list(const MeetView& view, const MeetColors& c, MeetActions& actions);
void info_list(const std::vector<std::string>& lines, const MeetColors& c);
void lobby_request(const MeetColors& c, const WaitingEntry& entry, MeetActions& actions);
void lobby_summary(const MeetColors& c, const MeetView& view, MeetActions& actions, bool& side_bar_open,
                   SidebarTab& tab);

// Chat.
void chat_messages(const MeetView& view, const MeetColors& c);
void chat_input(MeetWindowState& state, const MeetColors& c, MeetActions& actions);

// Control bar while controlling.
void control_panel(const ControlTarget& target, const MeetColors& c, MeetActions& actions, MeetWindowState& state);
std::string_view keyboard_hint_text(bool captured, bool released);

// Notices.
void join_notice(const MeetColors& c);
void control_request_notice(const MeetColors& c, const ControlRequest& request, MeetActions& actions);
void echo_notice(const MeetColors& c, bool& settings_open, bool& echo_notice_hidden);
void joined_toast(const MeetColors& c, std::string_view name);

// Dialogs and the background panel.
void settings_body(const MeetColors& c, const MeetView& view, const MeetPictures& pictures, MeetActions& actions,
                   bool& settings_open, MeetWindowState& state);
void share_picker(const MeetColors& c, const MeetView& view, MeetActions& actions, bool& share_picker_open);
void background_heading(const MeetColors& c, bool& panel_open);
void background_panel(const MeetView& view, const MeetPictures& pictures, const MeetColors& c, MeetActions& actions,
                      float tile_width, MeetWindowState& state);
// Avatar editor rows on a copy of the look; true when any row changed it.
bool avatar_editor(const MeetColors& c, AvatarLook& look);
bool colour_swatch(Rgba colour, bool chosen, const MeetColors& c);

// Texts of the settings dialog that depend only on values.
std::string_view echo_active_name(uint8_t active);
std::string window_button_text(const ShareableWindow& w);
std::string monitor_button_text(const Monitor& m);

}  // namespace meetwindow
