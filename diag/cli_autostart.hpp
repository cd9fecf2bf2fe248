// The user's autostart.
#pragma once

#include <cstddef>

#include "diag/cli_tools.hpp"

namespace cli_tools {

// --autostart [on|off]: switches the user's autostart, then reports its state.
int set_autostart(const Args& args, size_t position);

}  // namespace cli_tools
