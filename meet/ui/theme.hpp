// The meeting UI's colour set, derived from the current theme palette, and the
// colour choices of its two toolbar widgets (round button and pill).
#pragma once

#include <cstdint>
#include <string>

#include "app/appearance.hpp"

namespace meetwindow {

using Rgba = main::Rgba;

struct MeetTheme {
  Rgba warn{};
  Rgba danger{};
  Rgba backdrop{};
  main::ThemePalette palette{};

  // Copies the current palette under the theme lock and derives the rest.
  static MeetTheme current();
  static MeetTheme from_palette(const main::ThemePalette& palette);
};

enum class Look : uint8_t { Normal = 0, Active = 1, Off = 2, Danger = 3 };
enum class Tone : uint8_t { Plain = 0, Good = 1, Warn = 2, Bad = 3 };

// A path tone byte from the input; values above 3 read as Plain.
Tone tone_of(uint8_t byte);

// C x f: every channel, alpha included, times f plus 0.5, clamped and truncated.
Rgba times(Rgba c, float f);
// C x f (opaque): red, green and blue times f, clamped and truncated; alpha 255.
Rgba times_opaque(Rgba c, float f);

struct ButtonColours {
  Rgba fill, border, icon;
};
ButtonColours round_button_colours(const MeetTheme& theme, Look look, bool hovered);

struct PillColours {
  Rgba fill, border, text;
};
PillColours pill_colours(const MeetTheme& theme, Tone tone, bool clickable, bool hovered);

// "" for 0 (no circle), the digit for 1 to 9, "9+" from 10 on.
std::string badge_text(uint32_t count);

// The badge text colour.
inline constexpr Rgba kBadgeText{0x2B, 0x05, 0x05, 0xFF};

}  // namespace meetwindow
