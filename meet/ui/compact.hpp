// The compact stay-on-top meeting window: participant tiles, up to three
// notice cards with Allow and Decline, and a bar of four round buttons.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/theme.hpp"

namespace meetwindow {

struct NoticeCard {
  std::string text;
  std::optional<MeetUiAction> allow;
  std::optional<MeetUiAction> decline;
  bool operator==(const NoticeCard&) const = default;
};

// Control requests, then waiting people, then the newest unread message not
// written by the user; at most three.
std::vector<NoticeCard> compact_cards(const MeetView& input);

// The tiles shown: the others in input order, then the own tile (named "Du")
// when `show_yourself` is set.
std::vector<MeetTile> compact_tiles(const MeetView& input, bool show_yourself);

// Fill of a compact bar button: danger for leave, raised (x 0.9 opaque when
// off) otherwise; x 1.25 (opaque) while hovered. And its icon colour.
Rgba compact_button_fill(const MeetTheme& theme, bool leave, bool off, bool hovered);
Rgba compact_button_icon(const MeetTheme& theme, bool leave, bool off);

// Draws the window over the whole viewport and returns this frame's actions.
MeetActions compact_window(const MeetView& input, const MeetPictures& pictures, bool& show_yourself);

}  // namespace meetwindow
