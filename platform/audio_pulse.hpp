// PulseAudio specifics beside the device layer: the layer itself, the shared connection and
// its error texts, and the server calls beside it (loading and unloading modules, moving a
// playback stream to another sink, reading a stream's sink; errors are PulseAudio error codes).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/audio_device.hpp"

namespace audiodev {

struct PulseCore;
// The process's one PulseAudio connection (main loop and context), shared by the layer and the module calls.
std::shared_ptr<PulseCore> pulse_core();
// PulseAudio's text for an error code.
std::string pulse_error_text(int code);

// A new PulseAudio layer (connects on first use, through PULSE_SERVER when set).
std::shared_ptr<Layer> make_pulse_layer();

}  // namespace audiodev

namespace pulsectl {

std::expected<uint32_t, int> load_module(const std::string& name, const std::string& args);
int unload_module(uint32_t index);
// Moves sink input `stream` onto the sink called `sink`; 0 or an error code.
int move_sink_input(uint32_t stream, const std::string& sink);
// The name of the sink a sink input plays on.
std::expected<std::string, int> sink_of(uint32_t stream);
// The error code used when the server cannot be reached at all.
inline constexpr int kNotConnected = 6;  // PA_ERR_CONNECTIONREFUSED

}  // namespace pulsectl
