// The voice link's format (24 kHz mono 16-bit, 20-ms packets of 480 samples) and
// its arithmetic: one IMA ADPCM block per packet, the level figure, the plain
// linear rate converter and the header of the WAV dump.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

inline constexpr uint32_t kVoiceRate = 24000;
inline constexpr size_t kVoicePacket = 480;
inline constexpr size_t kVoiceCoded = 243;
inline constexpr size_t kPlaybackCap = 12000;

// 3 + ceil(n / 2) bytes; every block stands alone (start index 24).
std::vector<uint8_t> encode_adpcm(std::span<const int16_t> samples);
// 2 x (size - 3) samples; none for fewer than 4 bytes. Any content is accepted.
std::vector<int16_t> decode_adpcm(std::span<const uint8_t> block);
// Mean absolute amplitude as 0..100 (3000 and more is 100).
uint32_t level_percent(std::span<const int16_t> samples);
// Linear interpolation without memory between calls; a rate of 0 returns a copy.
std::vector<int16_t> resample(std::span<const int16_t> samples, uint32_t from, uint32_t to);
// The 44-byte header of a 24 kHz mono 16-bit WAV file with this many samples.
std::array<uint8_t, 44> wav_header(uint32_t samples);

}  // namespace audio
