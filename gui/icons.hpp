// The built-in line icons: white 24 x 24 drawings, rendered at the drawn pixel
// size, cached per URI and size, and tinted when drawn.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"

namespace widgets {

struct IconEntry {
  std::string_view name;
  std::string_view svg;
};
// The 67 icons in table order.
std::span<const IconEntry> icon_table();

// An image description: the URI the picture is cached under, the drawing, and
// how it is shown (size x size points, tinted).
struct IconImage {
  std::string uri;
  std::string_view svg;
  float size = 16;
  main::Rgba tint{255, 255, 255, 255};
};
// Unknown names (the lookup is exact and case-sensitive) give the home drawing.
IconImage icon(std::string_view name, float size, main::Rgba tint);

// The texture of an icon at the current pixel density (null without a renderer).
ImTextureID icon_texture(const IconImage& image);
// Draws the image as a non-interactive item.
void image(const IconImage& image);
// Paints the image with its top left corner at `min`, without layout.
void paint(ImDrawList* list, const IconImage& image, ImVec2 min);

}  // namespace widgets
