// The arithmetic of the pre-join, waiting-room and compact screens: card sizes,
// preview fit, level bar, waiting dots, compact tile rectangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meet/ui/meet_types.hpp"

namespace meetwindow {

// Longest title and message (in characters) the screens draw of outside text.
inline constexpr size_t kShownTitleChars = 200;
inline constexpr size_t kShownMessageChars = 2000;

// Rounded to the nearest 1/32 px.
float round_to_32th(float v);

// Pre-join: min(available, 600); top space max(10, (h - 560) / 2).
float prejoin_card_width(float available_width);
float prejoin_top_space(float available_height);
// min(320, max(120, width x 9 / 16)).
float preview_height(float width);
// floor(min(84, max(64, (available - 40) / 6))).
float thumbnail_size(float available_width);

// How a picture goes into the preview: letterboxed whole (rect inside the
// preview, full texture) or filling it with a cut texture range.
struct PreviewFit {
  bool letterbox = false;
  Rect rect;                          // where the picture is painted
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;  // texture range
};
PreviewFit preview_fit(float picture_w, float picture_h, Rect preview);

// The level bar's coloured width, or 0 when it is not drawn (1 px or less).
float level_width(float level, float bar_width);

// Waiting room: min(available, 420); top space max(12, h / 2 - 120).
float waiting_card_width(float available_width);
float waiting_top_space(float available_height);
struct Dot {
  float dx = 0;      // centre right of the area's left edge
  float rise = 0;    // centre above the area's vertical centre
  float factor = 0;  // accent x factor (all four channels)
};
// The three dots at toolkit time t seconds.
std::vector<Dot> waiting_dots(double t);

// Compact window: tile rectangles inside [left, right] from `top`, stopping at
// the first one whose bottom would pass `limit`.
std::vector<Rect> compact_tile_rects(float left, float right, float top, float limit, size_t count);
// The card column's height for a number of cards (46 each, plus 6).
float compact_cards_height(size_t cards);

}  // namespace meetwindow
