// System echo cancellation through PulseAudio's module-echo-cancel: "windows-apo"
// loads it with the webrtc method (48 kHz float mono, read on events), "windows-dsp"
// with the speex method (16 kHz s16 mono, polled every 10 ms and resampled). While
// a path runs, this process's speaker stream plays on the module's sink.
#pragma once

#include <span>
#include <string>

#include "media/audio/meet_engine.hpp"

namespace sysaec {

void run_apo_capture(meetaudio_webrtc::SysCaptureJob job);
void run_dsp_capture(meetaudio_webrtc::SysCaptureJob job);
// Appends and keeps at most `max` samples, the newest (a maximum of 0 leaves it empty).
void push_samples(audio::CaptureSink& sink, size_t max, std::span<const float> samples);
// "{step} failed (0x{8 hex digits})".
std::string step_error(const std::string& step, uint32_t code);

}  // namespace sysaec
