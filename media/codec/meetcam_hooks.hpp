// What the camera code uses of the audio engine (thread priority, audio device
// names), reached through hooks the program sets at start-up so that picture
// coding does not depend on the audio library.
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
// Level 2 for the camera and pipeline threads; nothing without a hook.
void raise_media_thread();
std::vector<std::string> audio_input_names();
std::vector<std::string> audio_output_names();

}  // namespace meetcam
