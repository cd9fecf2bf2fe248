// The echo canceller's residual suppressor.
#pragma once

#include <span>

#include "media/audio/echo_canceller.hpp"

namespace meetaudio_dsp {

// The residual suppressor on the main error and echo estimate; writes 480 samples to out.
void suppress_residual(EchoCanceller& c, bool far_active, float ref_power, std::span<float> out);

}  // namespace meetaudio_dsp
