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

// Puts the steps into app_core::session_steps(); once, before the window starts.
void install_session_steps();

}  // namespace app_sesswin
