// The main window's side of the account: the signed-in session's device sync
// every 120 seconds and on demand, and the outcome that a worker posted.
#pragma once

namespace app_core {
class App;
}

namespace app_account {

// Applies a posted outcome, then starts the automatic sync when it is due.
// Reads the partner list only in a frame that needs it.
void frame_step(app_core::App& app);
// "Jetzt abgleichen" (with the status line) or a silent sync after a new device.
void sync_now(app_core::App& app, bool with_status);
// While a sync or sign-in runs.
bool busy(const app_core::App& app);

}  // namespace app_account
