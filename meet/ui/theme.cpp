/*
 * Turns the application's palette into the meeting's own colours and picks fill, border and
 * foreground for the toolbar's buttons and pills. A MeetTheme carries a copy of the palette beside
 * the three derived colours, so the choosers work from that one argument. Nothing is remembered
 * between calls: look, tone and hover are passed in each time.
 */
#include "meet/ui/theme.hpp"

#include <algorithm>

#include "meet/ui/meet_notice.hpp"

namespace meetwindow {

MeetTheme MeetTheme::current() { return from_palette(main::theme_palette()); }

MeetTheme MeetTheme::from_palette(const main::ThemePalette& palette) {
  MeetTheme t;
  t.palette = palette;
  if (palette.dark) {
    t.warn = {0xFB, 0xBF, 0x24, 0xFF};
    t.danger = {0xF8, 0x71, 0x71, 0xFF};
    t.backdrop = times_opaque(palette.background, 0.62f);
  } else {
    t.warn = {0xB4, 0x53, 0x09, 0xFF};
    t.danger = {0xDC, 0x26, 0x26, 0xFF};
    t.backdrop = {0xE8, 0xEC, 0xF4, 0xFF};
  }
  return t;
}

Tone tone_of(uint8_t byte) { return byte <= 3 ? Tone(byte) : Tone::Plain; }

Rgba times(Rgba c, float f) { return app_meet::faded(c, f); }

Rgba times_opaque(Rgba c, float f) {
  Rgba out;
  for (size_t i = 0; i < 3; ++i) out[i] = uint8_t(std::clamp(float(c[i]) * f, 0.0f, 255.0f));
  out[3] = 255;
  return out;
}

ButtonColours round_button_colours(const MeetTheme& theme, Look look, bool hovered) {
  const auto& p = theme.palette;
  ButtonColours c;
  switch (look) {
    case Look::Normal:
      c = {p.faint, p.border, hovered ? p.text : p.text_muted};
      break;
    case Look::Active:
      c = {times(p.accent, 0.16f), times(p.accent, 0.45f), p.accent};
      break;
    case Look::Off:
      c = {times(theme.danger, 0.16f), times(theme.danger, 0.45f), theme.danger};
      break;
    case Look::Danger:
      c = {times(theme.danger, 0.14f), times(theme.danger, 0.32f), theme.danger};
      break;
  }
  // Alpha is scaled along with the colour, so a tinted fill also gets denser: an accent channel of
  // 255 becomes 41 at 0.16 and 55 after this step.
  if (hovered) c.fill = times(c.fill, 1.35f);
  return c;
}

PillColours pill_colours(const MeetTheme& theme, Tone tone, bool clickable, bool hovered) {
  const auto& p = theme.palette;
  if (tone == Tone::Plain) {
    // Hover changes a plain pill only if it is clickable; the toned pills below ignore both flags.
    if (clickable && hovered) return {p.faint, times(p.border, 2.0f), p.text_muted};
    return {theme.backdrop, p.border, p.text_muted};
  }
  Rgba t = tone == Tone::Good ? p.green : tone == Tone::Warn ? theme.warn : theme.danger;
  return {times(t, 0.10f), times(t, 0.45f), t};
}

std::string badge_text(uint32_t count) {
  if (count == 0) return {};
  if (count >= 10) return "9+";
  return std::string(1, char('0' + count));
}

}  // namespace meetwindow
