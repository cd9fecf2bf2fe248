// PulseAudio specifics beside the device layer: the shared connection and its error texts.
#pragma once

#include <memory>
#include <string>

namespace audiodev {

struct PulseCore;
// The process's one PulseAudio connection (main loop and context), shared by the layer and the module calls.
std::shared_ptr<PulseCore> pulse_core();
// PulseAudio's text for an error code.
std::string pulse_error_text(int code);

}  // namespace audiodev
