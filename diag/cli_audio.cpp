// --audiodev and --audioloop: the sound devices, and the session voice link looped
// back into itself (microphone -> packets -> the same link's speaker).
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include "diag/cli_audio.hpp"
#include "diag/report.hpp"
#include "media/audio/device_lists.hpp"
#include "media/audio/voice_link.hpp"

namespace cli_tools {

int list_audio_devices() {
  auto listed = audio::listed_device_names();
  if (!listed) {
    std::fprintf(stderr, "--audiodev: %s\n", listed.error().text().c_str());
    return 1;
  }
  auto& [inputs, outputs] = *listed;
  std::printf("Eingaenge:%s\n", inputs.empty() ? " keine" : "");
  for (const auto& n : inputs) std::printf("  %s\n", n.c_str());
  std::printf("Ausgaenge:%s\n", outputs.empty() ? " keine" : "");
  for (const auto& n : outputs) std::printf("  %s\n", n.c_str());
  return 0;
}

namespace {

// How long the loop waits for the microphone's first packet: the sound server's answer
// limit, after which a device that delivers nothing is reported as it is.
constexpr int kStartLimitTenths = 50;

}  // namespace

int audio_loop_test(const Args& args, size_t position) {
  unsigned seconds = 3;
  if (position + 1 < args.size() && !args[position + 1].starts_with("--")) {
    const std::string& s = args[position + 1];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc() || end != s.data() + s.size() || seconds < 1 || seconds > 600) {
      std::fprintf(stderr, "--audioloop [SEKUNDEN 1-600]\n");
      return 1;
    }
  }
  Report rep;
  auto status = std::make_shared<audio::VoiceStatus>();
  // The link is made after its sender; the sender finds it through this slot.
  struct Slot {
    std::mutex mu;
    audio::VoiceLink* link = nullptr;
  };
  auto slot = std::make_shared<Slot>();
  auto sender = std::make_shared<std::function<void(proto::Msg)>>([slot](proto::Msg m) {
    auto* a = std::get_if<proto::Audio>(&m);
    if (!a) return;
    std::lock_guard lk(slot->mu);
    if (slot->link) audio::play_voice_packet(*slot->link, a->seq, a->data);
  });
  auto link = audio::start_voice(status, sender);
  status->mic_on.store(true);
  status->speaker_on.store(true);
  {
    std::lock_guard lk(slot->mu);
    slot->link = link.get();
  }
  rep.line(text("audioloop: Mikrofon -> Lautsprecher, %u s", seconds));
  // The seconds count from the microphone's first packet: a device may take a while to
  // deliver (a sound server's sink that was idle renders in blocks of up to 2 s), and a
  // window spent waiting would report a working loop as one that sent nothing.
  for (int i = 0; i < kStartLimitTenths && status->sent.load() == 0 && status->error().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint32_t mic_peak = 0, speaker_peak = 0;
  for (unsigned i = 0; i < seconds * 10 && status->error().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mic_peak = std::max(mic_peak, status->mic_level.load());
    speaker_peak = std::max(speaker_peak, status->speaker_level.load());
  }
  // The microphone stops first, so every packet it sent has come back before the count.
  status->mic_on.store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lk(slot->mu);
    slot->link = nullptr;
  }
  auto threads = link->threads();
  link.reset();
  for (int i = 0; i < 100 && threads->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t sent = status->sent.load(), received = status->received.load();
  rep.line(text("audioloop: %llu Pakete gesendet, %llu empfangen, Pegel Mikrofon %u %%, Lautsprecher %u %%",
                (unsigned long long)sent, (unsigned long long)received, mic_peak, speaker_peak));
  std::string err = status->error();
  if (!err.empty()) rep.line("audioloop: " + err);
  bool ok = err.empty() && sent > 0 && received == sent;
  rep.line(ok ? "audioloop: ok" : "audioloop: FEHLER");
  return ok ? 0 : 1;
}

}  // namespace cli_tools
