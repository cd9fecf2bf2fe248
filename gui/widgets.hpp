// Themed widgets shared by every page: buttons, an icon button, a text badge, a
// check box, small labels, a status dot and a two-line label. Colours are read
// from the current palette each time a widget draws.
#pragma once

#include <optional>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"
#include "gui/icons.hpp"

namespace widgets {

// What the toolkit reports about a widget this frame.
struct Response {
  bool clicked = false;
  bool hovered = false;
  bool changed = false;
  ImVec2 min{}, max{};
};

// A plain button whose label is drawn at `size` points, at least `min_size` large.
bool sized_button(std::string_view text, float size, ImVec2 min_size);
Response small_button(std::string_view text);
Response wide_button(std::string_view text, bool enabled);
Response icon_button(std::string_view icon_name, std::string_view hover_text);
Response card(bool highlighted, std::string_view text);
Response check_box(bool& value, std::string_view text);
void small_label(std::string_view text);
void paint_radio_dot(bool on);
void title_and_detail(std::string_view title, std::string_view detail);
// "laptop" or "monitor" by the device's name.
std::string_view device_icon(std::string_view device_name);

// The section heading: the `head` family at 15.5 points, then 3 points of space.
void section_heading(std::string_view text);
// An icon button with an on/off look; the caller toggles on a click.
Response toggle_icon(bool on, std::string_view icon_name, std::string_view hover_text);

// Pure parts of the widgets, for their case tables.
struct BadgeColours {
  main::Rgba fill, stroke, text;
};
BadgeColours card_colours(bool highlighted, const main::ThemePalette& p);

struct CheckBoxLook {
  ImVec2 box_min, box_max;  // 17 x 17, radius 3
  ImVec2 mark[3];           // the check mark's polyline
  ImVec2 text_pos;
  main::Rgba fill, stroke;
  float stroke_width = 1.4f;
};
// The check box painted in the area [min, max] with a text of the given height.
CheckBoxLook check_box_look(ImVec2 area_min, ImVec2 area_max, float text_height, bool checked, bool hovered,
                            const main::ThemePalette& p);
// The area a check box takes for a text of this size.
ImVec2 check_box_size(ImVec2 text_size);

// Whether title_and_detail draws its second line, and the detail it shows.
std::optional<std::string_view> detail_line(std::string_view title, std::string_view detail);

}  // namespace widgets
