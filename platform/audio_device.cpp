/*
 * Names and sizes sample formats, words stream errors, and holds the layer the process shares. One
 * mutex guards that layer. It is built on the first request, so a layer set beforehand keeps the
 * PulseAudio one from being made.
 */
#include "platform/audio_device.hpp"
#include "platform/audio_pulse.hpp"

#include <mutex>

namespace audiodev {

std::string_view format_name(SampleFormat f) {
  static constexpr std::string_view names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  auto i = size_t(f);
  return i < std::size(names) ? names[i] : "?";
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    // The 64-bit formats: I64, U64 and F64.
    default: return 8;
  }
}

std::string StreamError::text() const {
  if (kind == Kind::DeviceNotAvailable)
    return "The requested device is no longer available. For example, it has been unplugged.";
  return "A backend-specific error has occurred: " + description;
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Layer> g_layer;
}  // namespace

std::shared_ptr<Layer> current() {
  std::lock_guard l(g_mutex);
  // After set_current(nullptr) the next call builds a PulseAudio layer again.
  if (!g_layer) g_layer = make_pulse_layer();
  return g_layer;
}

void set_current(std::shared_ptr<Layer> layer) {
  std::lock_guard l(g_mutex);
  g_layer = std::move(layer);
}

}  // namespace audiodev
