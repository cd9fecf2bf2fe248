// The background chooser: tiles for none, the two blurs and the catalogue pictures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace meetwindow {

void background_heading(const MeetColors& c, bool& panel_open);
void background_panel(const MeetView& view, const MeetPictures& pictures, const MeetColors& c, MeetActions& actions,
                      float tile_width, MeetWindowState& state);

// The background tiles (none, two blurs, the catalogue) of width `tile_width`;
// the new choice when the user picked another one this frame.
std::optional<BgChoice> background_choice(const BgChoice& current, const std::vector<BgListEntry>& entries,
                                          const MeetPictures& pictures, const MeetColors& c, float tile_width);

// The background panel's statistics line.
std::string stats_line(const EffectStats& stats, const std::optional<CameraTiming>& timing);

}  // namespace meetwindow
