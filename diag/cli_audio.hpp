// The sound devices and the voice link looped to itself.
#pragma once

#include <cstddef>

#include "diag/cli_tools.hpp"

namespace cli_tools {

// --audiodev: the input and output devices.
int list_audio_devices();
// --audioloop [SECONDS]: the voice link looped to itself; 1 when nothing came back.
int audio_loop_test(const Args& args, size_t position);

}  // namespace cli_tools
