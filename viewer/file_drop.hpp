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

}  // namespace app_session
