#include "app/app_icon.hpp"

#include <algorithm>
#include <cmath>

#include "app/id_text.hpp"

namespace main {
namespace {

// X11 has no small-icon metric; trays and title bars start from 16 pixels.
constexpr int kSmallIconWidth = 16;

struct Rgb {
  uint8_t r, g, b;
};
// Ring colour of each variant: the plain icon, and two states for the tray.
constexpr Rgb kRing[3] = {{0x2f, 0x6f, 0xeb}, {0x2e, 0xa0, 0x43}, {0xd9, 0x48, 0x2b}};

// A ring with a filled centre, drawn with an antialiased edge at any size.
AppIcon draw(int variant, int size) {
  AppIcon icon{size, std::vector<uint8_t>(size_t(size) * size * 4, 0)};
  const double c = (size - 1) / 2.0, outer = size / 2.0, inner = outer * 0.62, dot = outer * 0.3;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double d = std::hypot(x - c, y - c);
      auto cover = [&](double r) { return std::clamp(r - d + 0.5, 0.0, 1.0); };
      double ring = cover(outer) - cover(inner), centre = cover(dot);
      double a = std::clamp(ring + centre, 0.0, 1.0);
      uint8_t* p = &icon.rgba[(size_t(y) * size + x) * 4];
      Rgb col = centre > ring ? Rgb{0xff, 0xff, 0xff} : kRing[variant];
      p[0] = col.r, p[1] = col.g, p[2] = col.b, p[3] = uint8_t(std::lround(a * 255));
    }
  return icon;
}

}  // namespace

std::optional<AppIcon> app_icon_for_width(int variant, int small_icon_width) {
  if (variant < 0 || variant > 2) return std::nullopt;
  return draw(variant, app_icon_size(small_icon_width));
}

std::optional<AppIcon> app_icon(int variant) { return app_icon_for_width(variant, kSmallIconWidth); }

}  // namespace main
