/*
 * Connects the device's audio callbacks to the voice link's sample containers. For playback, a
 * function per sample format calls fill_out, which pulls mono samples from the shared queue,
 * already resampled to the device rate, and repeats each over the channels of its frame. For
 * capture, a function per format averages each frame to one 16-bit sample and appends the block to
 * the shared buffer. Queue and buffer are touched only under their locks. The builders pick the
 * function by format and give the callback shared ownership of its state.
 */
#include "media/audio/voice_callbacks.hpp"

#include <algorithm>
#include <cstring>

#include "app/logs.hpp"
#include "media/audio/voice_codec.hpp"

namespace audio {

namespace {

// Views raw device bytes as samples of T. Bytes at the end that do not fill a whole T are left out
// of the view.
template <class T>
std::span<T> typed(std::span<std::byte> b) {
  return std::span<T>(reinterpret_cast<T*>(b.data()), b.size() / sizeof(T));
}
template <class T>
std::span<const T> typed(std::span<const std::byte> b) {
  return std::span<const T>(reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T));
}

template <class T, class Conv>
void fill_out(VoiceSpeakerState& s, std::span<T> out, Conv conv) {
  // A channel count of 0 is treated as 1, which keeps the divisions below defined.
  const size_t c = std::max<size_t>(s.channels, 1);
  const size_t frames = out.size() / c;
  // A trailing partial frame takes the next sample too.
  const size_t want = frames + (out.size() % c ? 1 : 0);
  auto samples = pull_voice_samples(s, frames);
  // The pull returns exactly `frames` samples, so a partial frame gets a zero: 5 stereo values
  // make 2 frames, and the fifth value is silence.
  if (samples.size() < want) samples.resize(want, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = conv(samples[i / c]);
}

void append(VoiceMicState& s, std::vector<int16_t>&& v) {
  if (!s.buffer) return;
  auto a = s.buffer->lock_anyway();
  a->insert(a->end(), v.begin(), v.end());
}

}  // namespace

// Switches between waiting and playing through s.started. While waiting it returns silence and
// leaves the queue alone until kSpeakerStartFill samples are there; when the queue runs short it
// returns to waiting, so a starved link gives one longer pause instead of many short gaps.
std::vector<int16_t> pull_voice_samples(VoiceSpeakerState& s, size_t n) {
  std::vector<int16_t> zeros(n, 0);
  if (!s.queue || s.rate == 0) return zeros;
  // For 480 samples at 48 kHz h is 240, and 241 are taken. They resample to 482 and are cut to
  // 480; the extra sample makes up for the rounding down, so the result is never too short.
  const size_t h = size_t(uint64_t(n) * kVoiceRate / s.rate);
  std::vector<int16_t> taken;
  {
    auto q = s.queue->lock_anyway();
    if (!s.started->load()) {
      if (q->size() < kSpeakerStartFill) return zeros;
      s.started->store(true);
    }
    if (q->size() < h + 1) {
      s.started->store(false);
      return zeros;
    }
    taken.assign(q->begin(), q->begin() + ptrdiff_t(h + 1));
    q->erase(q->begin(), q->begin() + ptrdiff_t(h + 1));
  }
  // Done after the lock is released, so that whoever fills the queue is not held up by the
  // conversion.
  auto out = resample(taken, kVoiceRate, s.rate);
  out.resize(n, 0);
  return out;
}

void voice_out_f32(VoiceSpeakerState& s, std::span<float> out) {
  fill_out(s, out, [](int16_t v) { return float(v) / 32768.0f; });
}
void voice_out_i16(VoiceSpeakerState& s, std::span<int16_t> out) {
  fill_out(s, out, [](int16_t v) { return v; });
}
void voice_out_u16(VoiceSpeakerState& s, std::span<uint16_t> out) {
  // Flipping the top bit moves the zero line to the middle of the unsigned range: 0 becomes 32768
  // and -32768 becomes 0.
  fill_out(s, out, [](int16_t v) { return uint16_t(uint16_t(v) ^ 0x8000); });
}

void voice_in_f32(VoiceMicState& s, std::span<const float> in) {
  const size_t c = std::max<size_t>(s.channels, 1);
  std::vector<int16_t> v;
  v.reserve(in.size() / c + 1);
  for (size_t f = 0; f < in.size(); f += c) {
    float sum = 0;
    for (size_t k = f; k < std::min(f + c, in.size()); ++k) sum += in[k];
    float x = std::clamp(sum / float(c), -1.0f, 1.0f) * 32767.0f;
    // std::clamp lets a NaN through, and converting one to an integer is undefined, so it becomes
    // silence.
    if (!(x == x)) x = 0;  // not a number
    v.push_back(int16_t(std::clamp(x, -32768.0f, 32767.0f)));
  }
  append(s, std::move(v));
}

void voice_in_i16(VoiceMicState& s, std::span<const int16_t> in) {
  const size_t c = std::max<size_t>(s.channels, 1);
  std::vector<int16_t> v;
  v.reserve(in.size() / c + 1);
  for (size_t f = 0; f < in.size(); f += c) {
    int64_t sum = 0;
    for (size_t k = f; k < std::min(f + c, in.size()); ++k) sum += in[k];
    // The mean of 16-bit values fits 16 bits again, so no clamp is needed. Division rounds towards
    // zero: -3 over two channels gives -1.
    v.push_back(int16_t(sum / int64_t(c)));
  }
  append(s, std::move(v));
}

void voice_in_u16(VoiceMicState& s, std::span<const uint16_t> in) {
  const size_t c = std::max<size_t>(s.channels, 1);
  std::vector<int16_t> v;
  v.reserve(in.size() / c + 1);
  for (size_t f = 0; f < in.size(); f += c) {
    int64_t sum = 0;
    // Unsigned samples rest at 32768, so the offset comes off before summing and silence averages
    // to 0.
    for (size_t k = f; k < std::min(f + c, in.size()); ++k) sum += int64_t(in[k]) - 32768;
    v.push_back(int16_t(sum / int64_t(c)));
  }
  append(s, std::move(v));
}

void voice_out_error(const audiodev::StreamError& e) { main::capture_log("Lautsprecher-Fehler: " + e.text()); }
void voice_in_error(const audiodev::StreamError& e) { main::capture_log("Mikrofon-Fehler: " + e.text()); }

Result<std::unique_ptr<audiodev::Stream>> build_voice_output(audiodev::Layer& layer, const audiodev::Device& dev,
                                                             const audiodev::StreamConfig& cfg, VoiceSpeakerState s) {
  using F = audiodev::SampleFormat;
  // The callback holds the state by shared pointer, so the queue lives at least as long as the
  // callback, and copies of the callback share one state.
  auto st = std::make_shared<VoiceSpeakerState>(std::move(s));
  audiodev::OutputCallback cb;
  switch (cfg.format) {
    case F::F32: cb = [st](std::span<std::byte> b, const audiodev::StreamTime&) { voice_out_f32(*st, typed<float>(b)); }; break;
    case F::I16: cb = [st](std::span<std::byte> b, const audiodev::StreamTime&) { voice_out_i16(*st, typed<int16_t>(b)); }; break;
    case F::U16: cb = [st](std::span<std::byte> b, const audiodev::StreamTime&) { voice_out_u16(*st, typed<uint16_t>(b)); }; break;
    default: return base::fail("Wiedergabeformat " + std::string(audiodev::format_name(cfg.format)) + " nicht unterstuetzt");
  }
  return layer.build_output(dev, cfg, std::move(cb), &voice_out_error);
}

Result<std::unique_ptr<audiodev::Stream>> build_voice_input(audiodev::Layer& layer, const audiodev::Device& dev,
                                                            const audiodev::StreamConfig& cfg, VoiceMicState s) {
  using F = audiodev::SampleFormat;
  auto st = std::make_shared<VoiceMicState>(std::move(s));
  audiodev::InputCallback cb;
  switch (cfg.format) {
    case F::F32: cb = [st](std::span<const std::byte> b, const audiodev::StreamTime&) { voice_in_f32(*st, typed<float>(b)); }; break;
    case F::I16: cb = [st](std::span<const std::byte> b, const audiodev::StreamTime&) { voice_in_i16(*st, typed<int16_t>(b)); }; break;
    case F::U16: cb = [st](std::span<const std::byte> b, const audiodev::StreamTime&) { voice_in_u16(*st, typed<uint16_t>(b)); }; break;
    // An unsupported format fails here, before the device layer is asked for a stream.
    default: return base::fail("Aufnahmeformat " + std::string(audiodev::format_name(cfg.format)) + " nicht unterstuetzt");
  }
  return layer.build_input(dev, cfg, std::move(cb), &voice_in_error);
}

}  // namespace audio
