// The echo canceller's delay estimator.
#pragma once

#include "media/audio/echo_canceller.hpp"

namespace meetaudio_dsp {

// The delay estimator's per-frame accumulation and its decision every tenth frame.
void accumulate_delay(EchoCanceller& c);
void decide_delay(EchoCanceller& c);

}  // namespace meetaudio_dsp
