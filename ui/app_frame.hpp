// The main window's frame: background, the navigation rail, the header with its
// status line, and the centred page column with the page in view.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/app.hpp"

namespace app_frame {

void background_decoration();
// The three panels of the window.
void panels(app_core::App& app);
void nav_bar(app_core::App& app);
void header(app_core::App& app);
void status_line(app_core::App& app);
void page_area(app_core::App& app);

// The page column's width and left offset for an available width.
struct Column {
  float width, offset;
};
Column page_column(float available);
// The status card's text key, and whether it is highlighted.
struct StatusText {
  std::string_view key;
  bool ready;
};
StatusText status_text(uint8_t relay_state, bool own_id_known);
// The header title key of a page byte.
std::string_view page_title_key(uint8_t page);
// The friends entry's tooltip with its badge count.
std::string friends_tooltip(size_t count);
// The accent fill of the selected rail entry.
main::Rgba selected_fill(const main::ThemePalette& p);

}  // namespace app_frame

namespace app_meet {
// The page in view below the header.
void page_body(app_core::App& app);
}  // namespace app_meet
