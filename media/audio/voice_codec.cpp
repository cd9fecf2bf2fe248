/*
 * Packs 16-bit mono audio into 4-bit ADPCM blocks and unpacks them, and also offers a loudness
 * figure, linear rate conversion and a WAV header. Encoder and decoder share the two tables and
 * update predictor and step index by the same rules, so the decoder retraces the encoder's state
 * from the three header bytes. No state is kept between calls, so each block decodes on its own.
 */
#include "media/audio/voice_codec.hpp"

#include <algorithm>
#include <cstdlib>

namespace audio {

namespace {

constexpr int16_t kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole code. Small magnitudes (0..3) shrink the step and larger ones grow it; the
// sign bit has no influence, so the second half repeats the first.
constexpr int kIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
constexpr uint8_t kStartIndex = 24;

int clamp16(int v) { return std::clamp(v, -32768, 32767); }

}  // namespace

// The header holds the first sample, low byte first, and the start index. That sample is also
// coded as the first nibble, so 5 samples take 3 + 3 bytes and an empty input gives the header
// alone.
std::vector<uint8_t> encode_adpcm(std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  out.reserve(3 + (samples.size() + 1) / 2);
  int p = samples.empty() ? 0 : samples[0];
  int idx = kStartIndex;
  out.push_back(uint8_t(uint16_t(p) & 0xFF));
  out.push_back(uint8_t(uint16_t(p) >> 8));
  out.push_back(kStartIndex);
  for (size_t k = 0; k < samples.size(); ++k) {
    const int step = kStep[idx];
    int diff = samples[k] - p;
    const bool neg = diff < 0;
    int d = std::abs(diff);
    // Trace: at index 24 the step is 73. A difference of 100 sets bit 4 (27 left), skips bit 2
    // (36) and sets bit 1 (18), so delta is 9 + 73 + 18 = 100 and the index rises by 4 to 28.
    int code = 0, delta = step >> 3;
    if (d >= step) {
      code |= 4;
      d -= step;
      delta += step;
    }
    if (d >= step >> 1) {
      code |= 2;
      d -= step >> 1;
      delta += step >> 1;
    }
    if (d >= step >> 2) {
      code |= 1;
      delta += step >> 2;
    }
    if (neg) {
      code |= 8;
      // The predictor follows the decoded value rather than the input, so rounding errors do not
      // pile up in the decoder.
      p = clamp16(p - delta);
    } else {
      p = clamp16(p + delta);
    }
    idx = std::clamp(idx + kIndex[code], 0, 88);
    // The earlier sample of a pair takes the low nibble. An odd count leaves the last high nibble
    // at 0, which decodes to one extra sample.
    if (k % 2 == 0)
      out.push_back(uint8_t(code));
    else
      out.back() |= uint8_t(code << 4);
  }
  return out;
}

std::vector<int16_t> decode_adpcm(std::span<const uint8_t> block) {
  std::vector<int16_t> out;
  if (block.size() <= 3) return out;
  out.reserve(2 * (block.size() - 3));
  int p = int16_t(uint16_t(block[0]) | uint16_t(block[1]) << 8);
  // The index byte comes from the block and may exceed the table, so it is capped at the last
  // entry.
  int idx = std::min<int>(block[2], 88);
  for (size_t b = 3; b < block.size(); ++b) {
    for (int c : {block[b] & 0x0F, block[b] >> 4}) {
      const int step = kStep[idx];
      idx = std::clamp(idx + kIndex[c], 0, 88);
      int delta = step >> 3;
      if (c & 4) delta += step;
      if (c & 2) delta += step >> 1;
      if (c & 1) delta += step >> 2;
      p = clamp16((c & 8) ? p - delta : p + delta);
      out.push_back(int16_t(p));
    }
  }
  return out;
}

uint32_t level_percent(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  uint64_t sum = 0;
  for (int16_t s : samples) sum += uint64_t(std::abs(int(s)));
  uint64_t m = sum / samples.size();
  // A mean magnitude of 3000 counts as 100 percent, so 1500 gives 50 and louder input stays at
  // 100.
  float level = float(m) / 3000.0f * 100.0f;
  return std::min<uint32_t>(uint32_t(level), 100);
}

std::vector<int16_t> resample(std::span<const int16_t> s, uint32_t from, uint32_t to) {
  const size_t n = s.size();
  if (n == 0 || from == to || from == 0 || to == 0) return std::vector<int16_t>(s.begin(), s.end());
  uint64_t count = uint64_t(n) * to / from;
  if (count == 0) count = 1;
  const float ratio = float(from) / float(to);
  std::vector<int16_t> out(count);
  for (uint64_t k = 0; k < count; ++k) {
    // From 24000 to 48000 the ratio is 0.5, so output 3 sits at 1.5, halfway between inputs 1 and
    // 2. Past the last input its value serves as the right neighbour.
    float pos = float(k) * ratio;
    uint64_t j = uint64_t(pos);
    float frac = pos - float(j);
    float a = j < n ? float(s[j]) : 0.0f;
    float b = j + 1 < n ? float(s[j + 1]) : float(s[n - 1]);
    float v = std::clamp((b - a) * frac + a, -32768.0f, 32767.0f);
    out[k] = int16_t(v);
  }
  return out;
}

std::array<uint8_t, 44> wav_header(uint32_t samples) {
  std::array<uint8_t, 44> h{};
  auto put4 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
  };
  auto put2 = [&](size_t at, uint16_t v) {
    h[at] = uint8_t(v);
    h[at + 1] = uint8_t(v >> 8);
  };
  auto tag = [&](size_t at, const char* t) {
    for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(t[i]);
  };
  const uint32_t data = 2 * samples;
  tag(0, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 24000 samples make 48000 data bytes and a size
  // of 48036.
  put4(4, 36 + data);
  tag(8, "WAVE");
  tag(12, "fmt ");
  put4(16, 16);
  put2(20, 1);
  put2(22, 1);
  put4(24, kVoiceRate);
  put4(28, kVoiceRate * 2);
  put2(32, 2);
  put2(34, 16);
  tag(36, "data");
  put4(40, data);
  return h;
}

}  // namespace audio
