// The meeting window's colour set and the small drawing functions its panels,
// the toolbar and the other meeting screens share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/appearance.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/meet_types.hpp"
#include "gui/icons.hpp"
#include "gui/widgets.hpp"

namespace main {
struct Frame;
}

namespace meetwindow {

using Rgba = main::Rgba;  // premultiplied, as the palette keeps them
using Response = widgets::Response;

struct MeetColors {
  Rgba window_bg, panel, control_fill, outline, accent, on_accent, green, secondary, text, warning, danger,
      card_fill;
  bool dark = true;
};
MeetColors meet_colors(const main::ThemePalette& palette);
// From a copy of the current palette.
MeetColors current_colors();
// Every channel, alpha included, times f, rounded, at most 255.
Rgba scaled(Rgba c, float f);

// One tile of the video area.
struct VideoTile {
  std::string name;
  uint64_t id = 0;
  bool mic_off = false, hand = false, speaking = false, own = false, screen = false, mirror = false,
       camera_off = false;
};
VideoTile camera_tile(const MeetTile& person);
VideoTile screen_tile(const ShareEntry& share, bool own);

// The picture of a tile: none with the camera off; the own camera for the own camera
// tile; the screen or camera picture stored under the id otherwise.
TextureRef tile_picture(const VideoTile& tile, const MeetPictures& pictures);
TextureRef tile_picture(const MeetTile& tile, const MeetPictures& pictures);

// A tile into `r` (screen coordinates); senses clicks and drags under the tile's id.
Response draw_tile(Rect r, const VideoTile& tile, const TextureRef& picture, const MeetColors& c,
                   std::optional<Rect> crop = std::nullopt);
Response draw_tile(Rect r, const MeetTile& tile, const TextureRef& picture, const MeetColors& c);

// While set, draw_tile records each tile it draws (the window sets it for a frame).
void set_layout_sink(MeetLayout* sink);
// Records the last item under a fixed id while a sink is set.
void note_button(std::string_view id);

// Icon (may be empty) and an 11.5-point title in the secondary colour, 2 points below.
void section_heading(const MeetColors& c, std::string_view icon, std::string_view title);
inline void section_header(const MeetColors& c, std::string_view icon, std::string_view title) {
  section_heading(c, icon, title);
}
// An 11.5-point button, corner radius 9. `id` names it for the toolkit when the
// text is not a fixed label (outside text never becomes an id).
Response themed_button(const MeetColors& c, std::string_view text, bool primary, std::string_view id = {});
inline Response small_button(const MeetColors& c, std::string_view text, bool primary, std::string_view id = {}) {
  return themed_button(c, text, primary, id);
}
// A 15 x 15 icon in the layout.
void small_icon(std::string_view icon, Rgba colour);
// Crown (when set) and the 13-point name, cut with an ellipsis to the width left.
void name_label(const MeetColors& c, std::string_view name, bool crown);
// A round button of diameter d: danger fill, primary (accent) fill or plain.
Response round_icon_button(const MeetColors& c, std::string_view icon, float diameter, bool danger, bool primary,
                           std::string_view id = {});
inline Response round_toggle(const MeetColors& c, std::string_view icon, float diameter, bool off, bool active,
                             std::string_view id = {}) {
  return round_icon_button(c, icon, diameter, off, active, id);
}
// Paints an icon image into a rectangle (screen coordinates) of a draw list.
void paint_image(const widgets::IconImage& image, ImDrawList* list, Rect r);

// A device drop-down width - 8 wide; the face shows the chosen name cut to 30
// characters or "Standardgerät"; true when the user picked another entry.
bool device_combo(std::string_view id_salt, float width, const std::vector<std::string>& names, uint64_t& choice);
inline bool device_picker(std::string_view id_salt, float width, const std::vector<std::string>& names,
                          uint64_t& choice) {
  return device_combo(id_salt, width, names, choice);
}

}  // namespace meetwindow
