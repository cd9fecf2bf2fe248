// The toolbar's two small widgets: the 30 x 30 round icon button with an
// optional badge and the 25 px high pill label; and the shared widgets' colour
// set built from a MeetTheme.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "meet/ui/theme.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

// Asks the window loop for another frame after a delay (may be empty).
using RepaintFn = std::function<void(std::chrono::milliseconds)>;

// The shared widgets' colours with this theme's warn, danger and backdrop.
MeetColors colors_for(const MeetTheme& theme);

// `id` names the button for the toolkit (a fixed text; tooltips may carry outside text).
Response round_button(const MeetTheme& theme, std::string_view id, std::string_view icon, std::string_view tooltip,
                      Look look, std::optional<uint32_t> badge);

// `id` is needed only for a clickable pill; `tooltip` may be empty.
Response pill(const MeetTheme& theme, std::string_view id, std::optional<std::string_view> icon, std::string_view text,
              Tone tone, bool clickable, std::string_view tooltip = {});

// A central panel over the whole window in the window colour; end it with ui::end_panel().
void begin_screen(const char* id, const MeetTheme& theme);
// Places the cursor for a card of width `w` centred in `available_width` below
// `top` points of space, and gives the card's frame (panel fill, border, radius 16).
ui::FrameStyle screen_card(const MeetTheme& theme, float available_width, float w, float top);

// A box without click sense filled with accent x 0.16, the icon in the accent centred in it.
void accent_icon_box(const MeetTheme& theme, std::string_view icon, float side, float radius, float icon_size);

// The hover text of the last item while it is hovered (plain text, never a format).
void hover_text(std::string_view text);

// Colours for the toolkit's draw lists.
ImU32 draw_colour(Rgba premultiplied);
// Text drawn at `points` with its top-left corner at `pos`, without layout.
void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float points, Rgba colour, bool strong = false);
// An icon of `size` points tinted `tint`, centred on `centre`.
void draw_icon(ImDrawList* list, std::string_view icon, float size, Rgba tint, ImVec2 centre);

}  // namespace meetwindow
