/*
 * Carries speech both ways between the audio devices and a message sender. start_voice sets the
 * switches, opens an optional dump file and starts two detached threads: one drains a capture
 * buffer, converts to 24 kHz and hands out 480-sample packets, the other opens an output stream
 * fed from the shared queue. Received packets enter through play_voice_packet on the caller's
 * thread, which decodes, measures, dumps and queues them. The threads hold the stop flag and
 * status by shared_ptr and are not joined, so they can outlive the VoiceLink, whose destructor
 * sets the flag and wakes them.
 */
#include "media/audio/voice_link.hpp"

#include <cmath>
#include <cstdio>
#include <thread>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "media/audio/voice_codec.hpp"

namespace audio {

using namespace std::chrono_literals;
using audiodev::Direction;

namespace {

// The chosen device, else the default one; the log line when the chosen one is missing.
Result<audiodev::Device> choose_device(audiodev::Layer& layer, Direction d, const std::optional<std::string>& name) {
  // A failed listing and a name that is not in the list both reach the log line and go on with the
  // default device.
  if (name) {
    if (auto devs = layer.devices(d)) {
      for (auto& dev : *devs)
        if (dev.name && *dev.name == *name) return dev;
    }
    main::capture_log((d == Direction::Output ? "Speaker '" : "Microphone '") + *name + "' not found - using the default");
  }
  auto def = layer.default_device(d);
  if (!def || !*def) return base::fail(d == Direction::Output ? "kein Wiedergabegeraet" : "kein Aufnahmegeraet");
  return **def;
}

std::string opened_line(const char* what, const audiodev::Device& dev, const audiodev::StreamConfig& cfg) {
  return std::string(what) + ": " + dev.name.value_or("") + " @ " + std::to_string(cfg.rate) + " Hz, " +
         std::to_string(cfg.channels) + " Kanal(e)";
}

// The counter rises before use, so the first packet carries 1. Counter, level and sent also
// advance without a sender: sent counts packets made, not packets delivered. A full packet of 480
// samples becomes 3 + 240 = 243 bytes.
void send_packet(VoiceStatus& status, const VoiceSender& sender, uint32_t& counter, std::span<const int16_t> pkt) {
  status.mic_level.store(level_percent(pkt));
  auto coded = encode_adpcm(pkt);
  ++counter;
  if (sender && *sender) (*sender)(proto::Msg(proto::Audio{counter, std::move(coded)}));
  status.sent.fetch_add(1);
}

// A utf-8 value of the variable, or nothing.
std::optional<std::string> env_text(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void tone_loop(const StopFlag& stop, VoiceStatus& status, const VoiceSender& sender, base::Clock& clock) {
  float phase = 0;
  uint32_t counter = 0;
  std::vector<int16_t> pkt(kVoicePacket);
  while (!stop->load()) {
    clock.sleep_for(20ms);
    if (!status.mic_on.load()) continue;
    for (auto& s : pkt) {
      s = int16_t(std::clamp(std::sin(phase) * 12000.0f, -32768.0f, 32767.0f));
      // 0.115191735 rad per sample at 24000 samples a second is a 440 Hz tone. The phase runs on
      // across packets, so the wave does not jump at their borders, and the wrap at 2 pi keeps the
      // float small and its steps fine.
      phase += 0.115191735f;
      if (phase > 6.2831855f) phase -= 6.2831855f;
    }
    send_packet(status, sender, counter, pkt);
  }
}

// Runs f on a thread of its own; the thread count tells tests when all have ended.
bool start_thread(const std::shared_ptr<std::atomic<int>>& count, std::function<void()> f) {
  // Counted before the thread exists, so a reader of the count cannot see 0 while a thread is
  // about to start; a failed start takes it back.
  count->fetch_add(1);
  try {
    std::thread([count, f = std::move(f)] {
      f();
      count->fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::exception&) {
    count->fetch_sub(1);
    return false;
  }
}

}  // namespace

std::optional<std::string> run_speaker(const StopFlag& stop, VoiceStatus& status,
                                       const std::shared_ptr<PlaybackQueue>& queue) {
  // The device stays unopened until the speaker is first switched on. Switching it off later does
  // not close the stream; play_voice_packet then stops queueing.
  status.wake.wait([&] { return stop->load() || status.speaker_on.load(); });
  if (stop->load()) return std::nullopt;
  auto layer = audiodev::current();
  auto dev = choose_device(*layer, Direction::Output, main::audio_speaker_device());
  if (!dev) return dev.error().text();
  auto cfg = layer->default_config(*dev);
  if (!cfg) return cfg.error().text();
  VoiceSpeakerState st{queue, std::make_shared<std::atomic<bool>>(false), cfg->rate, cfg->channels};
  auto stream = build_voice_output(*layer, *dev, *cfg, st);
  if (!stream) return stream.error().text();
  if (auto ok = (*stream)->play(); !ok) return ok.error().text();
  main::capture_log(opened_line("Lautsprecher", *dev, *cfg));
  // The stream plays from its own callbacks; this thread only keeps it until the end.
  status.wake.wait([&] { return stop->load(); });
  return std::nullopt;
}

std::optional<std::string> run_microphone(const StopFlag& stop, VoiceStatus& status, const VoiceSender& sender,
                                          base::Clock& clock) {
  status.wake.wait([&] { return stop->load() || status.mic_on.load(); });
  if (stop->load()) return std::nullopt;
  auto layer = audiodev::current();
  auto dev = choose_device(*layer, Direction::Input, main::audio_mic_device());
  if (!dev) return dev.error().text();
  auto cfg = layer->default_config(*dev);
  if (!cfg) return cfg.error().text();
  auto buffer = std::make_shared<CaptureBuffer>();
  auto stream = build_voice_input(*layer, *dev, *cfg, VoiceMicState{buffer, cfg->channels});
  if (!stream) return stream.error().text();
  if (auto ok = (*stream)->play(); !ok) return ok.error().text();
  main::capture_log(opened_line("Mikrofon", *dev, *cfg));
  uint32_t counter = 0;
  std::vector<int16_t> pending;
  while (!stop->load()) {
    clock.sleep_for(10ms);
    std::vector<int16_t> taken;
    {
      // The swap keeps the lock short, so conversion and sending run without holding up whoever
      // fills the buffer.
      auto b = buffer->lock_anyway();
      taken.swap(*b);
    }
    if (taken.empty()) continue;
    // While muted the buffer is still drained and the unfinished packet dropped, so old speech is
    // not sent after unmuting.
    if (!status.mic_on.load()) {
      pending.clear();
      status.mic_level.store(0);
      continue;
    }
    auto conv = resample(taken, cfg->rate, kVoiceRate);
    pending.insert(pending.end(), conv.begin(), conv.end());
    size_t at = 0;
    // Cuts whole packets and keeps the rest for the next round: 1100 pending samples give two
    // packets and leave 140. Erasing once after the loop avoids moving the tail for each packet.
    while (pending.size() - at >= kVoicePacket) {
      send_packet(status, sender, counter, std::span(pending).subspan(at, kVoicePacket));
      at += kVoicePacket;
    }
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(at));
  }
  return std::nullopt;
}

std::unique_ptr<VoiceLink> start_voice(std::shared_ptr<VoiceStatus> status, VoiceSender sender,
                                       std::shared_ptr<base::Clock> clock) {
  std::unique_ptr<VoiceLink> link(new VoiceLink());
  link->status_ = status;
  // The switches are stored before the threads start, because each thread waits on its own.
  // VN_AUDIO_MIC=1 turns the microphone on even if the setting has it off.
  status->mic_on.store(main::audio_mic_on() || base::env("VN_AUDIO_MIC") == std::optional<std::string>("1"));
  status->speaker_on.store(main::audio_snd_on());
  if (auto path = env_text("VN_AUDIO_DUMP")) {
    auto d = std::make_unique<WavDump>();
    d->path = *path;
    d->file = std::fopen(path->c_str(), "wb");
    static constexpr uint8_t zeros[44] = {};
    // 44 zero bytes hold the header's place, since the sample count is known only at the end. If
    // opening, writing or flushing fails, the link runs without a dump.
    if (d->file && std::fwrite(zeros, 1, 44, d->file) == 44 && std::fflush(d->file) == 0) {
      **link->dump_->lock() = std::move(d);
    }
  }
  const bool tone = env_text("VN_AUDIO_TONE").has_value();
  auto stop = link->stop_;
  bool mic = start_thread(link->threads_, [stop, status, sender, clock, tone] {
    if (tone) {
      tone_loop(stop, *status, sender, *clock);
      return;
    }
    if (auto err = run_microphone(stop, *status, sender, *clock)) status->set_error(i18n::tr_fmt("Mikrofon: {}", *err));
  });
  if (!mic) status->set_error(i18n::tr_fmt("Mikrofon: {}", "Thread nicht gestartet"));
  bool spk = start_thread(link->threads_, [stop, status, queue = link->queue_] {
    if (auto err = run_speaker(stop, *status, queue)) status->set_error(i18n::tr_fmt("Lautsprecher: {}", *err));
  });
  if (!spk) status->set_error(i18n::tr_fmt("Lautsprecher: {}", "Thread nicht gestartet"));
  return link;
}

// Counts a packet even when it proves unreadable. Level and dump come before the speaker switch,
// so both go on while the speaker is off.
void play_voice_packet(VoiceLink& link, uint32_t, std::span<const uint8_t> data) {
  auto& status = *link.status_;
  status.received.fetch_add(1);
  if (data.size() < 3) return;
  auto samples = decode_adpcm(data);
  if (samples.empty()) return;
  status.speaker_level.store(level_percent(samples));
  {
    auto d = link.dump_->lock_anyway();
    if (*d && (*d)->file) {
      std::vector<uint8_t> le(samples.size() * 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        le[2 * i] = uint8_t(uint16_t(samples[i]));
        le[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
      }
      // Samples are added only after a complete write, because the header's size is computed from
      // this sum.
      if (std::fwrite(le.data(), 1, le.size(), (*d)->file) == le.size()) (*d)->samples += uint32_t(samples.size());
    }
  }
  if (!status.speaker_on.load()) return;
  auto q = link.queue_->lock_anyway();
  q->insert(q->end(), samples.begin(), samples.end());
  // Drops the oldest samples above 12000, half a second at 24 kHz, so playback cannot fall ever
  // further behind: 11900 queued plus 480 new drops 380.
  if (q->size() > kPlaybackCap) q->erase(q->begin(), q->begin() + ptrdiff_t(q->size() - kPlaybackCap));
}

// The flag must be set before the poke, or a woken thread would find it false and wait again. The
// dump is moved out under its lock and finished outside it; its file closes when d goes out of
// scope, after the header is in place.
VoiceLink::~VoiceLink() {
  stop_->store(true);
  if (status_) status_->wake.poke();
  std::unique_ptr<WavDump> d;
  {
    auto a = dump_->lock_anyway();
    d = std::move(*a);
  }
  if (d && d->file) {
    auto h = wav_header(d->samples);
    if (std::fseek(d->file, 0, SEEK_SET) == 0) std::fwrite(h.data(), 1, h.size(), d->file);
    main::capture_log("Audio-Mitschnitt: " + d->path + " (" + std::to_string(d->samples) + " Samples)");
  }
}

VoiceSender collecting_sender(std::shared_ptr<Guarded<std::vector<std::vector<uint8_t>>>> list) {
  // The message arrives by value, so its data can be moved out; other kinds of message are
  // dropped.
  return std::make_shared<std::function<void(proto::Msg)>>([list](proto::Msg m) {
    if (auto* a = std::get_if<proto::Audio>(&m)) list->lock_anyway()->push_back(std::move(a->data));
  });
}

}  // namespace audio
