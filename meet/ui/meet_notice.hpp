// The text of the meeting screen's short notice, faded with its box.
#pragma once

#include <string_view>

#include "gui/fragment_text.hpp"

namespace app_meet {

// Each byte, alpha included, times the factor, rounded and kept to 0..255.
ui_text::Rgba faded(ui_text::Rgba colour, float factor);
// The notice text (no lookup), 13 points, in the faded colour.
void notice_label(std::string_view text, ui_text::Rgba colour, float factor);

// The fade of a notice `age_s` seconds old: 1 for 1.8 s, then down to 0 at 2.4 s.
float notice_fade(float age_s);

}  // namespace app_meet
