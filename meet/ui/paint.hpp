// Painter helpers of the meeting window: text drawn at a point size as plain
// text (never a format or an id), icons, and widgets whose id is a hash of
// their text so that outside text cannot hide or collide with another widget.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"
#include "meet/ui/meet_types.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow::paint {

using Rgba = main::Rgba;

enum class VAlign { Top, Centre };

// Where drawn texts are recorded while set (the window sets it for a frame).
void set_sink(MeetLayout* sink);
MeetLayout* sink();
void record(std::string_view text);

// Labels as the toolkit layer draws them, recorded.
void label(std::string_view text, float size, Rgba colour, ui::Family family = ui::Family::Proportional);
void wrapped_label(std::string_view text, float size, Rgba colour, ui::Family family = ui::Family::Proportional);
void plain(const char* begin, const char* end);

// At most `bytes` bytes of a text, cut at a character boundary: one toolkit text call
// must stay within the 16-bit vertex range, and no window shows a longer line.
std::string_view cap(std::string_view text, size_t bytes = 4096);
// Text wrapped at `wrap` points, drawn line by line (lines outside the clip skipped).
void wrapped_text(ImDrawList* dl, std::string_view text, float size, Rgba colour, ImVec2 pos, float wrap);

float text_width(std::string_view text, float size);
float line_height(float size);
// Draws `text` with its left edge at pos.x; pos.y is its top or its vertical centre.
void text(ImDrawList* dl, std::string_view text, float size, Rgba colour, ImVec2 pos, VAlign v = VAlign::Top);
void text_centred(ImDrawList* dl, std::string_view text, float size, Rgba colour, ImVec2 centre);
// A built-in icon of `size` points with its top left corner at `min`.
void icon(ImDrawList* dl, std::string_view name, float size, Rgba colour, ImVec2 min);
// The text cut by characters with "…" so that it fits `width` at `size`.
std::string fit_text(std::string_view text, float size, float width);

// An invisible button whose id is a hash of `id_text`.
bool button_with_id(std::string_view id_text, ImVec2 size);
// A selectable row showing `text` (id from its bytes).
bool selectable(std::string_view text, bool selected);
// The id of a text for PushOverrideID-style use.
ImGuiID text_id(std::string_view text);

}  // namespace meetwindow::paint
