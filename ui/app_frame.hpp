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

// Adds the interval since `last` (swapped with `now`) to the session frame
// statistics, capped at 2^32 - 1 microseconds; nothing on the first frame.
void count_session_frame(std::optional<base::Clock::time_point>& last, base::Clock::time_point now,
                         app_core::FrameStats& stats);
// Body of the session shown inside the main window, in every frame it is shown:
// the frame time counted, the session drawn by `show`, the next frame in 16 ms.
// (The window's update already hands dropped files to the session.)
void session_window_frame(app_core::App& app, main::Frame& frame, const std::function<void()>& show);

}  // namespace app_frame

namespace app_meet {
// The page in view below the header.
void page_body(app_core::App& app);
}  // namespace app_meet

namespace app_start {
void start_page(app_core::App& app);
// Clears the shown password after 10 s; asks for repaints every 0.5 s until then.
void password_auto_hide(app_core::App& app);
// The ID text of the own-ID row.
std::string own_id_text(std::string_view own_id);
}  // namespace app_start

namespace app_settings {
void settings_page(app_core::App& app);
void settings_nav(app_core::App& app);
void settings_body(app_core::App& app);
void read_device_lists(app_core::App& app);
void start_org_query(app_core::App& app);
}  // namespace app_settings
