/*
 * Plays an audio server in memory, with no thread of its own: a callback runs on the thread that
 * ticks a stream, raises an error or removes a device. Building a stream stores its callbacks in a
 * shared record, which the layer lists in build order and the stream object also holds. A stream
 * must be started with play() before a tick reaches its callbacks. The layer's mutex guards
 * devices, failure switches and the list; each record's mutex guards its callbacks and flags, and
 * the two are not held together.
 */
#include "platform/audio_fake.hpp"

#include <algorithm>

namespace audiodev {

namespace {

double seconds(base::Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeLayer::Rec> r, bool fail_play) : r_(std::move(r)), fail_play_(fail_play) {}
  ~FakeStream() override {
    // Waits for a callback in progress, then clears the functions so that what they captured is
    // let go now, though the layer keeps the record. A tick holds this mutex while it calls out,
    // so a callback must not drop its own stream.
    std::lock_guard l(r_->m);
    r_->alive = false;
    r_->playing = false;
    r_->in = {};
    r_->out = {};
    r_->err = {};
  }
  Status play() override {
    if (fail_play_) return base::fail("fake stream not started");
    std::lock_guard l(r_->m);
    r_->playing = true;
    return base::ok();
  }

 private:
  std::shared_ptr<FakeLayer::Rec> r_;
  bool fail_play_;
};

}  // namespace

FakeLayer::FakeLayer(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

void FakeLayer::add(Direction d, std::string id, std::optional<std::string> name, StreamConfig cfg) {
  std::lock_guard l(m_);
  devs_.push_back(Dev{Device{std::move(id), std::move(name), d}, cfg});
}

void FakeLayer::set_default(Direction d, std::optional<std::string> id) {
  std::lock_guard l(m_);
  (d == Direction::Input ? default_in_ : default_out_) = std::move(id);
}

void FakeLayer::remove(const std::string& id) {
  // Streams are gathered first and called after the layer's mutex is released, so an error
  // callback may ask the layer for its devices again.
  std::vector<std::shared_ptr<Rec>> hit;
  {
    std::lock_guard l(m_);
    std::erase_if(devs_, [&](const Dev& d) { return d.dev.id == id; });
    for (auto& s : streams_)
      if (s->device == id) hit.push_back(s);
  }
  for (auto& s : hit) {
    std::lock_guard l(s->m);
    if (s->alive && s->err) s->err(StreamError{StreamError::Kind::DeviceNotAvailable, {}});
    // The stream stays alive until its owner drops it, but ticks now do nothing unless play() is
    // called again.
    s->playing = false;
  }
}

void FakeLayer::fail_listing(Direction d, bool fail) {
  std::lock_guard l(m_);
  (d == Direction::Input ? fail_list_in_ : fail_list_out_) = fail;
}

void FakeLayer::fail_config(const std::string& id, bool fail) {
  std::lock_guard l(m_);
  for (auto& d : devs_)
    if (d.dev.id == id) d.config_fails = fail;
}

void FakeLayer::fail_build(bool fail) {
  std::lock_guard l(m_);
  fail_build_ = fail;
}

void FakeLayer::fail_play(bool fail) {
  std::lock_guard l(m_);
  fail_play_ = fail;
}

Result<std::vector<Device>> FakeLayer::devices(Direction d) {
  std::lock_guard l(m_);
  if (d == Direction::Input ? fail_list_in_ : fail_list_out_) return base::fail("fake devices not listed");
  std::vector<Device> out;
  for (auto& x : devs_)
    if (x.dev.direction == d) out.push_back(x.dev);
  return out;
}

Result<std::optional<Device>> FakeLayer::default_device(Direction d) {
  std::lock_guard l(m_);
  auto& id = d == Direction::Input ? default_in_ : default_out_;
  if (!id) return std::optional<Device>();
  for (auto& x : devs_)
    if (x.dev.direction == d && x.dev.id == *id) return std::optional<Device>(x.dev);
  // A default whose device was removed or never added counts as none.
  return std::optional<Device>();
}

Result<StreamConfig> FakeLayer::default_config(const Device& dev) {
  std::lock_guard l(m_);
  for (auto& x : devs_)
    if (x.dev.id == dev.id && x.dev.direction == dev.direction) {
      if (x.config_fails) return base::fail("fake configuration not read");
      return x.cfg;
    }
  return base::fail(StreamError{StreamError::Kind::DeviceNotAvailable, {}}.text());
}

Result<std::unique_ptr<Stream>> FakeLayer::build(const Device& dev, const StreamConfig& cfg, InputCallback in,
                                                 OutputCallback out, ErrorCallback err) {
  std::lock_guard l(m_);
  if (fail_build_) return base::fail("fake stream not built");
  auto r = std::make_shared<Rec>();
  r->device = dev.id;
  r->cfg = cfg;
  r->dir = dev.direction;
  r->in = std::move(in);
  r->out = std::move(out);
  r->err = std::move(err);
  streams_.push_back(r);
  // The play switch is copied in at build time, so fail_play(true) afterwards leaves this stream
  // able to start.
  return std::unique_ptr<Stream>(std::make_unique<FakeStream>(r, fail_play_));
}

Result<std::unique_ptr<Stream>> FakeLayer::build_input(const Device& dev, const StreamConfig& cfg, InputCallback data,
                                                       ErrorCallback error, StreamOptions) {
  return build(dev, cfg, std::move(data), {}, std::move(error));
}

Result<std::unique_ptr<Stream>> FakeLayer::build_output(const Device& dev, const StreamConfig& cfg,
                                                        OutputCallback data, ErrorCallback error, StreamOptions) {
  return build(dev, cfg, {}, std::move(data), std::move(error));
}

std::shared_ptr<FakeLayer::Rec> FakeLayer::rec(size_t i) const {
  std::lock_guard l(m_);
  return i < streams_.size() ? streams_[i] : nullptr;
}

size_t FakeLayer::stream_count() const {
  std::lock_guard l(m_);
  return streams_.size();
}

bool FakeLayer::alive(size_t i) const {
  auto r = rec(i);
  if (!r) return false;
  std::lock_guard l(r->m);
  return r->alive;
}

bool FakeLayer::playing(size_t i) const {
  auto r = rec(i);
  if (!r) return false;
  std::lock_guard l(r->m);
  return r->playing;
}

// Read without the record's mutex, since the device is set before the record is listed and not
// changed afterwards.
std::string FakeLayer::device_of(size_t i) const {
  auto r = rec(i);
  return r ? r->device : std::string();
}

StreamConfig FakeLayer::config_of(size_t i) const {
  auto r = rec(i);
  return r ? r->cfg : StreamConfig{};
}

std::vector<std::byte> FakeLayer::tick_output(size_t i, size_t frames) {
  auto r = rec(i);
  if (!r) return {};
  std::lock_guard l(r->m);
  // An input stream has no output callback and so yields nothing here, even while playing.
  if (!r->playing || !r->out) return {};
  // 480 frames of stereo F32 make 480 * 2 * 4 = 3840 bytes, all zero until the callback writes.
  std::vector<std::byte> buf(frames * r->cfg.channels * sample_bytes(r->cfg.format));
  double t = seconds(clock_->now());
  // Both stamps are the same: the fake has no latency.
  r->out(std::span(buf), StreamTime{t, t});
  return buf;
}

bool FakeLayer::tick_input(size_t i, std::span<const std::byte> data) {
  auto r = rec(i);
  if (!r) return false;
  std::lock_guard l(r->m);
  if (!r->playing || !r->in) return false;
  double t = seconds(clock_->now());
  r->in(data, StreamTime{t, t});
  return true;
}

void FakeLayer::raise_error(size_t i, StreamError e) {
  auto r = rec(i);
  if (!r) return;
  std::lock_guard l(r->m);
  // Needs only a live stream, not a playing one, so an error can arrive before play().
  if (r->alive && r->err) r->err(e);
}

}  // namespace audiodev
