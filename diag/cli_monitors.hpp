// The monitors and a picture of the screen.
#pragma once

#include <cstddef>

#include "diag/cli_tools.hpp"

namespace cli_tools {

// --monitors: one line per monitor (number, name, size, primary).
int list_monitors();
// --schirmshot [MONITOR] [FILE.png]: a picture of the screen or of one monitor.
int screenshot_test(const Args& args, size_t position);

}  // namespace cli_tools
