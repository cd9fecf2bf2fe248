// The audio device layer: lists the sound devices of a direction, reads their
// names and default formats, and builds input and output streams whose data and
// error callbacks run on the layer's own thread. The real layer talks to
// PulseAudio; a fake one on a manual clock stands beside it for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace audiodev {

// The layer's ten sample formats, in this order.
enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", … "F64".
std::string_view format_name(SampleFormat f);
// Bytes per sample.
size_t sample_bytes(SampleFormat f);

enum class Direction : uint8_t { Input, Output };

struct StreamConfig {
  uint32_t rate = 48000;
  uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

struct Device {
  std::string id;                   // the layer's own key (a PulseAudio source or sink name)
  std::optional<std::string> name;  // what users see; absent when it cannot be read
  Direction direction = Direction::Input;
};

// Time stamps of one callback, in seconds of the stream clock (monotonic).
struct StreamTime {
  double callback = 0;  // when the callback runs
  double io = 0;        // input: when the first frame was captured; output: when it will be played
};

struct StreamError {
  enum class Kind : uint8_t { DeviceNotAvailable, Backend };
  Kind kind = Kind::Backend;
  std::string description;  // the backend's words (Backend only)
  // "The requested device is no longer available. …" or "A backend-specific error has occurred: …".
  std::string text() const;
};

// Interleaved samples of the stream's format. They come from the device and may be anything.
using InputCallback = std::function<void(std::span<const std::byte> data, const StreamTime& t)>;
// Fill all of `data` with interleaved samples of the stream's format.
using OutputCallback = std::function<void(std::span<std::byte> data, const StreamTime& t)>;
using ErrorCallback = std::function<void(const StreamError& e)>;

struct StreamOptions {
  // The stream may be moved to another device while it runs (echo cancellation
  // moves the speaker stream onto its own sink). A fixed stream reports the loss
  // of its device through the error callback instead of following a fallback.
  bool movable = false;
};

// A built stream; dropping it stops it and releases the device. No callback runs
// once the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
  // The layer's handle of the stream where the layer has one (PulseAudio: the
  // sink-input or source-output index).
  virtual std::optional<uint32_t> handle() const { return std::nullopt; }
};

class Layer {
 public:
  virtual ~Layer() = default;
  // The devices of one direction in the layer's order (sink monitors count as inputs).
  virtual Result<std::vector<Device>> devices(Direction d) = 0;
  // The system's default device of the direction; empty when there is none.
  virtual Result<std::optional<Device>> default_device(Direction d) = 0;
  virtual Result<StreamConfig> default_config(const Device& dev) = 0;
  virtual Result<std::unique_ptr<Stream>> build_input(const Device& dev, const StreamConfig& cfg,
                                                      InputCallback data, ErrorCallback error,
                                                      StreamOptions opts = {}) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output(const Device& dev, const StreamConfig& cfg,
                                                       OutputCallback data, ErrorCallback error,
                                                       StreamOptions opts = {}) = 0;
};

// The process's layer: PulseAudio unless a test set another one.
std::shared_ptr<Layer> current();
void set_current(std::shared_ptr<Layer> layer);

}  // namespace audiodev
