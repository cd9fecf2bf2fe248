// The tray icon of the window program and of the agent: its thread, its
// commands (open, copy the ID, autostart, quit), the balloons, and hiding and
// showing the main window.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/x11_tray.hpp"
#include "service/tray_tooltip.hpp"

namespace app_core {
struct HostState;
}

namespace tray {

// The drawn state icon: a ring in `rgb` around a dark disc with a white centre.
platform::TrayPicture dot_icon(uint32_t rgb);
platform::TrayPicture state_picture(TrayState s);

// The state and tooltip from the kept host state and this process's sessions.
std::pair<TrayState, std::string> tooltip();

// The tray thread's body; returns when the icon is removed or cannot be made.
void run();
void remove_icon();
// A desktop notification while the tray runs; title and text cut to 63 and
// 255 UTF-16 units. Nothing is reported.
// (tray::notify, which the host calls, comes here once the tray has started.)
void balloon(std::string_view title, std::string_view text);
void hide_main_window();
void set_notice(std::string text);

// The menu as it stands now.
std::vector<platform::TrayMenuItem> menu_items();
// What a menu command does (1 open, 2 copy the ID, 3 autostart, 4 quit).
void run_command(int command);
void left_click();

}  // namespace tray

namespace main {

// Keeps the first host state for the tray and starts the tray thread unless it runs.
void start_tray(std::shared_ptr<app_core::HostState> state, bool agent = false);

}  // namespace main
