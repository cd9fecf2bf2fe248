// Painter helpers of the meeting window: text drawn at a point size as plain
// text (never a format or an id), icons, and widgets whose id is a hash of
// their text so that outside text cannot hide or collide with another widget.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"

namespace meetwindow::paint {

using Rgba = main::Rgba;

enum class VAlign { Top, Centre };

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
