// The graphics paths and their state.
#pragma once

namespace cli_tools {

// --gputest: every graphics path and its state; gputest.txt.
int gpu_test();

}  // namespace cli_tools
