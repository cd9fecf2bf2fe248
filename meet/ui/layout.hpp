// The meeting window's arithmetic without the toolkit: text shortening and
// initials, picture fitting and cover crops, the tile grid and strips, zoom,
// notice anchors, side-bar width, dialog height and the small formulas of the panels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"

namespace meetwindow {

// Invalid UTF-8 bytes replaced by U+FFFD (valid text comes back unchanged).
std::string clean_utf8(std::string_view text);
// At most n characters (Unicode scalar values): the first n - 1 and "…" when longer.
std::string ellipsize(std::string_view text, size_t n);
inline std::string shorten(std::string_view text, size_t n) { return ellipsize(text, n); }
// First characters of the first two words, upper-cased; "?" without words.
std::string initials(std::string_view name);
// Number of characters (invalid bytes count one each).
size_t char_count(std::string_view text);

// A picture of aspect `aspect` fitted into `box`, centred (aspect at least 0.05).
Rect fit(Rect box, float aspect);
// Width / height of a picture, height counted as 1 when 0, never below 0.05.
float picture_aspect(uint32_t width, uint32_t height);
// Texture range of a camera picture in a tile: letterboxed when the aspects differ by
// more than 20 % of the larger (whole range, drawn into `fit`), otherwise cover-cropped.
struct TilePicture {
  Rect dest;           // where the picture is drawn
  Rect uv{0, 0, 1, 1}; // texture range
};
TilePicture tile_picture_layout(Rect tile, float aspect, bool screen, bool mirror, std::optional<Rect> crop);

// The camera grid of the video area: tile rectangles in list order.
std::vector<Rect> grid_layout(Rect area, size_t n);
// The camera strip beside (layout 0) or below (layout 1) the shares; the share region
// is written to `shares`; tiles that do not fit are left out.
std::vector<Rect> strip_layout(Rect area, size_t n, uint8_t layout, Rect& shares);
// Vertical slots for s shares in the share region (slots of 20 points or less are none).
std::vector<std::optional<Rect>> share_slots(Rect region, size_t s);

// Side bar width for a window width.
float side_bar_width(float window_width);
// The dialogs' greatest body height.
float dialog_max_height(float window_height, float heading_row_height, float widget_height);
// Top offset of the control request notices below the waiting cards.
float control_request_anchor(size_t waiting_cards_shown);
// Waiting cards shown: the first three and a summary when more than three wait.
size_t waiting_cards_shown(size_t waiting);
// Whether the engine runs a canceller of its own (active 2 or 3) where the automatic or
// the Windows one (requested 0 or 1) was asked for. The notice, the bar's pill and the
// settings panel all read the engine's codes through this.
bool echo_fallback(const EchoStatus& e);
// Whether the echo notice shows.
bool echo_notice_shown(const std::optional<EchoStatus>& echo, bool hidden, bool settings_open, bool share_picker_open);
// The expired-link card: left, top and width in an area.
Rect expired_card_column(Rect area);
// Tab width of the side bar's tab row.
float side_tab_width(float available);
// Chat bubble width for a row width.
float bubble_width(float row_width);

// Zoom: clamped to 1..8, snapped to 1 from 1.001 down; non-finite counts as 1.
float clamp_zoom(float zoom);
float wheel_zoom(float zoom, float scroll_points);
float zoom_out(float zoom);
float zoom_in(float zoom);
// The visible part of the picture for a zoom and focus (fractions).
Rect visible_span(float zoom, Point focus);
// Crop inside the sent region for the visible part; none when nothing to crop.
std::optional<Rect> share_crop(Rect visible, std::optional<Rect> sent_region, float zoom);

// Noise gate meter: bar fraction and threshold fraction.
float meter_fraction(float level);
float gate_threshold_fraction(uint8_t strength, float noise_floor);

// Tile height of the background panel for a tile width.
float bg_tile_height(float tile_width);
// Whether a background tile (0 none, 1 light, 2 strong, 3 picture with name) matches the choice.
bool bg_tile_matches(const BgChoice& current, uint32_t kind, std::string_view name);

}  // namespace meetwindow
