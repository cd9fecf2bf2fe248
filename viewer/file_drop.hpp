// Files dropped on a session window are sent to the partner through the session's
// file transfers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/host_state.hpp"

namespace app_session {

// Hands every dropped path, in order, to the session's transfers. The note to show
// ("sent" with the count, or "no session"), or none when nothing with a path came.
std::optional<std::string> handle_file_drop(app_core::HostState& shared, const std::vector<std::string>& dropped);

// While files are carried over the window: the whole window tinted in the accent colour,
// a frame inside it and, in its centre, what a drop would do. Draws in the current frame.
void draw_drop_hover(app_core::HostState& shared);

}  // namespace app_session
