// A piece of the session screen: the banner text shown while the remote picture is missing.
#pragma once

#include <string_view>

#include "gui/fragment_text.hpp"

namespace app_session {

// Title (14 points, strong) and body (12 points, `body_colour`) of the text
// table, wrapping at 460 points at most.
void banner_text(std::string_view title_key, std::string_view body_key, ui_text::Rgba body_colour);

}  // namespace app_session
