// Received `Audio` data: any bytes through the decoder and the voice link's packet path.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/audio/voice_codec.hpp"
#include "media/audio/voice_link.hpp"

// Feeds one input straight to the ADPCM decoder and then, as a received packet, to a voice link
// kept for the whole process. It traps when the decoded length or the playback queue breaks its
// bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) size = 4096;
  std::span<const uint8_t> in(data, size);
  auto pcm = audio::decode_adpcm(in);
  // The first three bytes give no samples and each later byte gives two, so 10 bytes must decode
  // to 14 samples.
  if (size > 3 && pcm.size() != 2 * (size - 3)) __builtin_trap();
  static auto status = [] {
    auto s = std::make_shared<audio::VoiceStatus>();
    s->speaker_on.store(true);
    return s;
  }();
  static auto link = [] {
    unsetenv("VN_AUDIO_DUMP");
    unsetenv("VN_AUDIO_TONE");
    return audio::start_voice(status, nullptr);
  }();
  // The status outlives each run, so the speaker is switched on again before the packet is played.
  status->speaker_on.store(true);
  audio::play_voice_packet(*link, uint32_t(size), in);
  if (link->playback_queue()->lock_anyway()->size() > audio::kPlaybackCap) __builtin_trap();
  return 0;
}
