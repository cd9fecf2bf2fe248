// The program icon at the system's small-icon size, for the tray and windows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace main {

struct AppIcon {
  int size = 0;               // width and height in pixels
  std::vector<uint8_t> rgba;  // size * size * 4 bytes, rows top to bottom
};

// Variant 0, 1 or 2 (the tray asks for 0); none for another variant.
std::optional<AppIcon> app_icon(int variant);
// The same at a given small-icon width (the size choice of app_icon_size).
std::optional<AppIcon> app_icon_for_width(int variant, int small_icon_width);

}  // namespace main
