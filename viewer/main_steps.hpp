// The session window's steps in the main window's update: supervising the
// children, the connect operations of the pages, and the session that runs
// inside the main window when no child can be started.
#pragma once

#include "ui/app.hpp"
#include "viewer/session_screen.hpp"
#include "viewer/session_start.hpp"
#include "viewer/sesswin_launch.hpp"

namespace app_sesswin {

struct MainSession final : app_core::AppExtension {
  Supervisor launcher;
  app_session::StartFlow flow;
  app_session::SessionView view;  // the in-window session
};

// The App's session record, made on first use with its hooks bound to `app`.
MainSession& main_session(app_core::App& app);

// Demo scenes: the centre points of the screenshot, view and "Mehr" buttons of the last
// frame under "shot", "ansicht" and "mehr", each replacing an earlier point of its name.
void record_demo_points(const app_session::SessionView& v, std::vector<std::pair<std::string, ImVec2>>& points);
// Demo scenes: "x0,y0,x1,y1" (fractions of the picture) switches the area selection on
// with that preset selection; false for anything else.
bool apply_region_view(app_session::SessionView& v, std::string_view fractions);

// Puts the steps into app_core::session_steps(); once, before the window starts.
void install_session_steps();

}  // namespace app_sesswin
