/*
 * Scales a notice's text colour and works out the scaling factor from its age.
 */
#include "meet/ui/meet_notice.hpp"

#include <algorithm>

namespace app_meet {

ui_text::Rgba faded(ui_text::Rgba c, float factor) {
  ui_text::Rgba out;
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(std::clamp(float(c[i]) * factor + 0.5f, 0.0f, 255.0f));
  return out;
}

void notice_label(std::string_view text, ui_text::Rgba colour, float factor) {
  ui_text::label(text, 13.0f, faded(colour, factor));
}

float notice_fade(float age_s) {
  if (age_s < 1.8f) return 1.0f;
  // At 2.1 s this gives 0.3 / 0.6 = 0.5.
  return std::clamp((2.4f - age_s) / 0.6f, 0.0f, 1.0f);
}

}  // namespace app_meet
