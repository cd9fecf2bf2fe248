// A deterministic audio device layer for tests: devices are added by hand, and
// streams run only when the test ticks them, with time stamps from a manual clock.
// It offers what PulseAudio lacks (U16 devices, unreadable names, failures on demand).
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "platform/audio_device.hpp"

namespace audiodev {

class FakeLayer final : public Layer {
 public:
  explicit FakeLayer(std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>());

  // Devices, in the order they are added.
  void add(Direction d, std::string id, std::optional<std::string> name, StreamConfig cfg = {});
  void set_default(Direction d, std::optional<std::string> id);
  // Takes a device away; its running streams get the "no longer available" error.
  void remove(const std::string& id);
  void fail_listing(Direction d, bool fail);
  void fail_config(const std::string& id, bool fail);
  void fail_build(bool fail);
  void fail_play(bool fail);

  // Streams built so far, in build order; dropped ones stay with alive() false.
  size_t stream_count() const;
  bool alive(size_t stream) const;
  bool playing(size_t stream) const;
  std::string device_of(size_t stream) const;
  StreamConfig config_of(size_t stream) const;
  // One output callback of `frames` frames; the bytes the callback wrote (empty when the stream does not play).
  std::vector<std::byte> tick_output(size_t stream, size_t frames);
  // One input callback with these bytes; false when the stream does not play.
  bool tick_input(size_t stream, std::span<const std::byte> data);
  void raise_error(size_t stream, StreamError e);

  template <class T>
  std::vector<T> tick_output_as(size_t stream, size_t frames) {
    auto b = tick_output(stream, frames);
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
  }
  template <class T>
  bool tick_input_of(size_t stream, const std::vector<T>& v) {
    return tick_input(stream, std::as_bytes(std::span(v)));
  }

  base::ManualClock& clock() { return *clock_; }

  Result<std::vector<Device>> devices(Direction d) override;
  Result<std::optional<Device>> default_device(Direction d) override;
  Result<StreamConfig> default_config(const Device& dev) override;
  Result<std::unique_ptr<Stream>> build_input(const Device& dev, const StreamConfig& cfg, InputCallback data,
                                              ErrorCallback error, StreamOptions opts = {}) override;
  Result<std::unique_ptr<Stream>> build_output(const Device& dev, const StreamConfig& cfg, OutputCallback data,
                                               ErrorCallback error, StreamOptions opts = {}) override;

  struct Rec {
    std::mutex m;  // held while a callback runs, so a dropped stream never sees one afterwards
    std::string device;
    StreamConfig cfg;
    Direction dir;
    InputCallback in;
    OutputCallback out;
    ErrorCallback err;
    bool alive = true;
    bool playing = false;
  };

 private:
  struct Dev {
    Device dev;
    StreamConfig cfg;
    bool config_fails = false;
  };
  Result<std::unique_ptr<Stream>> build(const Device& dev, const StreamConfig& cfg, InputCallback in,
                                        OutputCallback out, ErrorCallback err);
  std::shared_ptr<Rec> rec(size_t i) const;

  std::shared_ptr<base::ManualClock> clock_;
  mutable std::mutex m_;
  std::vector<Dev> devs_;
  std::optional<std::string> default_in_, default_out_;
  bool fail_list_in_ = false, fail_list_out_ = false, fail_build_ = false, fail_play_ = false;
  std::vector<std::shared_ptr<Rec>> streams_;
};

}  // namespace audiodev
