// What the camera code uses of the audio engine: the media-thread priority and
// the audio device names. Tests replace them with hooks; without a hook the
// audio engine's own functions answer.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace meetcam {

struct AudioHooks {
  std::function<void(int level)> raise_current_thread;  // 2: media thread
  std::function<std::vector<std::string>()> input_device_names;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> device_names;
};

void set_audio_hooks(AudioHooks hooks);
// The media-thread priority for the camera and pipeline threads.
void raise_media_thread();
std::vector<std::string> audio_input_names();
std::vector<std::string> audio_output_names();

}  // namespace meetcam
