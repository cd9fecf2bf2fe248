// The audio processing of the "webrtc" path.
#pragma once

#include <memory>

#include "media/audio/meet_dsp.hpp"

namespace meetaudio_dsp {

std::unique_ptr<WebrtcProcessor> new_processor();

}  // namespace meetaudio_dsp
