// Text at a point size and colours by role, for the confirmation pieces.
#pragma once

#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"

namespace confirmui::impl {

ImU32 u32(const main::Rgba& c);
ImVec4 v4(const main::Rgba& c);
// Scales the current window's font to `pt` points until destroyed.
struct FontSize {
  explicit FontSize(float pt);
  ~FontSize();
  float old;
};
void text(float pt, const main::Rgba& colour, std::string_view s);
// Text wrapped at the area's width.
void wrapped(float pt, const main::Rgba& colour, std::string_view s);
// The glyph ranges the confirmation texts need (Latin-1, dashes, dots, the check mark).
const ImWchar* glyph_ranges();

}  // namespace confirmui::impl
