// PulseAudio server calls beside the device layer: loading and unloading modules,
// moving a playback stream to another sink, and reading a stream's sink.
// Errors are PulseAudio error codes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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
