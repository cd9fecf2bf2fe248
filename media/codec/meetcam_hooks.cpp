/*
 * Lets hooks stand in for the audio engine's thread priority and device names. Each call takes the
 * hook set at that moment, and an empty one falls back to the engine.
 */
#include "media/codec/meetcam_hooks.hpp"

#include <mutex>

#include "media/audio/device_lists.hpp"
#include "media/audio/threadprio.hpp"

namespace meetcam {
namespace {
std::mutex g_mu;
AudioHooks g_hooks;

// Returns a copy, so a hook runs without `g_mu` held and may itself call `set_audio_hooks`.
AudioHooks hooks() {
  std::lock_guard lk(g_mu);
  return g_hooks;
}
}  // namespace

void set_audio_hooks(AudioHooks h) {
  std::lock_guard lk(g_mu);
  g_hooks = std::move(h);
}

void raise_media_thread() {
  if (auto h = hooks(); h.raise_current_thread)
    h.raise_current_thread(2);
  else
    threadprio::raise_current_thread(threadprio::ThreadClass::Video);
}

std::vector<std::string> audio_input_names() {
  auto h = hooks();
  return h.input_device_names ? h.input_device_names() : audio::input_device_names();
}

std::vector<std::string> audio_output_names() {
  auto h = hooks();
  return h.device_names ? h.device_names().second : audio::device_names().second;
}

}  // namespace meetcam
