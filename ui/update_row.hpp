// The about section's update row: the status text, the check and install buttons
// and the automatic-update switch.
#pragma once

namespace app_core {
class App;
}

namespace app_update {

// Draws the row inside the about section; starts its checks and installs on threads of their own.
void update_row(app_core::App& app);

}  // namespace app_update
