// The software encoder on libx264: its candidate, and the parameters it uses for a set
// of encoder settings, shared with the benchmark so that its bare x264 loop encodes alike.
#pragma once

#include <stdint.h>  // x264.h needs it first

#include <x264.h>

#include "base/result.hpp"
#include "media/codec/h264_encoder.hpp"

namespace h264 {

// The libx264 candidate alone.
EncoderCandidate x264_candidate();
Result<x264_param_t> x264_params(const EncoderSettings& s);

}  // namespace h264
