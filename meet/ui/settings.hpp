// The settings dialog: devices, video quality, echo cancellation, background,
// avatar, sharing frame and noise gate; and the avatar editor rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void settings_body(const MeetColors& c, const MeetView& view, const MeetPictures& pictures, MeetActions& actions,
                   bool& settings_open, MeetWindowState& state);
void share_picker(const MeetColors& c, const MeetView& view, MeetActions& actions, bool& share_picker_open);
// Avatar editor rows on a copy of the look; true when any row changed it.
bool avatar_editor(const MeetColors& c, AvatarLook& look);
bool colour_swatch(Rgba colour, bool chosen, const MeetColors& c);
// Texts of the settings dialog that depend only on values.
std::string_view echo_active_name(uint8_t active);
std::string window_button_text(const ShareableWindow& w);
std::string monitor_button_text(const Monitor& m);

}  // namespace meetwindow
