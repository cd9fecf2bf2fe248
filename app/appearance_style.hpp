// The palette and the record turned into the toolkit's style.
#pragma once

#include "app/appearance.hpp"

struct ImGuiContext;

namespace main {

void apply_style(ImGuiContext* context, const ThemePalette& p, const Appearance& a);
// Whether the toolkit's current style still carries the palette.
bool theme_matches_ui(ImGuiContext* context);

}  // namespace main
