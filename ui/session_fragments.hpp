// Pieces of the session screen: the row of its floating bar and the banner text
// shown while the remote picture is missing.
#pragma once

#include <string_view>

#include "ui/fragment_text.hpp"

namespace app_core {
class App;
}

namespace app_session {

// The floating bar's state: its drag offset and the requests its buttons set,
// carried out by the session screen after the frame's drawing.
struct BarState {
  float offset_x = 0, offset_y = 0;
  bool disconnect_requested = false;
  bool back_requested = false;
};

// The session toolbar (grip form with `with_grip`), drawn by the session window.
void draw_toolbar(app_core::App& app, BarState& state, bool with_grip);

// One row as wide as the space left and as high as an interactive element, with
// the toolbar in its grip form inside.
void bar_row(app_core::App& app, BarState& state);

// Title (14 points, strong) and body (12 points, `body_colour`) of the text
// table, wrapping at 460 points at most.
void banner_text(std::string_view title_key, std::string_view body_key, ui_text::Rgba body_colour);

}  // namespace app_session
