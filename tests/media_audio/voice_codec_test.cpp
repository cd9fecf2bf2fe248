/*
 * Checks the voice codec against exact bytes and sample values, then its level meter, rate
 * converter and WAV header. A block has three header bytes, the first sample in little-endian
 * order and the start index 24, followed by two 4-bit codes per byte with the earlier sample in
 * the low half. The decoder starts from that header alone, so blocks do not depend on each other.
 * Sizes follow from this: 480 samples give 3 + 240 = 243 bytes.
 */
#include "media/audio/voice_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace audio;

TEST(VoiceCodec, SilenceCodesToFixedBytesAndSwingsNearZero) {
  std::vector<int16_t> silence(480, 0);
  auto block = encode_adpcm(silence);
  ASSERT_EQ(block.size(), 243u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[2], 24);
  // First sample: code 0 at index 24 adds the bias 73 >> 3 = 9; then the coder swings back.
  EXPECT_EQ(block[3], 0x80);
  auto back = decode_adpcm(block);
  ASSERT_EQ(back.size(), 480u);
  EXPECT_EQ(back[0], 9);
  EXPECT_EQ(back[1], 1);
  for (auto s : back) EXPECT_LE(std::abs(s), 20);
}

TEST(VoiceCodec, KnownBlockOfARamp) {
  // Worked through by hand with the standard IMA tables and start index 24.
  std::vector<int16_t> in{1000, 1100, 900, -200};
  auto b = encode_adpcm(in);
  // 1000 is 0x03E8, stored low byte first. The codes are 0, 5, 15 and 15: with the low half first,
  // 0 and 5 pack to 0x50. The decoder adds 9, 90, -181 and -391 to 1000. The last value, 527, is
  // far from -200 because a code reaches only so far at the current step size.
  EXPECT_EQ(b, (std::vector<uint8_t>{0xE8, 0x03, 24, 0x50, 0xFF}));
  auto d = decode_adpcm(b);
  EXPECT_EQ(d, (std::vector<int16_t>{1009, 1099, 918, 527}));
}

TEST(VoiceCodec, LengthsIndexClampAndOddCounts) {
  EXPECT_EQ(encode_adpcm({}), (std::vector<uint8_t>{0, 0, 24}));
  std::vector<int16_t> odd(481, 500);
  auto b = encode_adpcm(odd);
  // 481 samples need 241 code bytes. The spare high half is coded as 0 and still decodes, so 482
  // samples come back.
  ASSERT_EQ(b.size(), 244u);
  EXPECT_EQ(b.back() >> 4, 0);
  EXPECT_TRUE(decode_adpcm(std::vector<uint8_t>{1, 2, 3}).empty());
  EXPECT_EQ(decode_adpcm(b).size(), 482u);
  std::vector<uint8_t> hi{0, 0, 200, 0x77, 0x77}, top{0, 0, 88, 0x77, 0x77};
  // A start index of 200 is clamped to 88, the last entry of the step table, so both blocks decode
  // alike.
  EXPECT_EQ(decode_adpcm(hi), decode_adpcm(top));
}

TEST(VoiceCodec, RoundTripFollowsASine) {
  std::vector<int16_t> in(480);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(12000 * std::sin(0.115191735 * double(i)));
  auto out = decode_adpcm(encode_adpcm(in));
  ASSERT_EQ(out.size(), 480u);
  double err = 0;
  // The first 40 samples are left out because the step size starts small and must grow to follow
  // an amplitude of 12000. The other 440 give the mean error.
  for (size_t i = 40; i < 480; ++i) err += std::abs(out[i] - in[i]);
  EXPECT_LT(err / 440, 400);
}

TEST(VoiceCodec, LevelPercent) {
  struct Case {
    std::vector<int16_t> s;
    uint32_t level;
  } cases[] = {
      {{}, 0},
      {std::vector<int16_t>(10, -32768), 100},
      {std::vector<int16_t>(10, 2999), 99},
      {std::vector<int16_t>(10, 1500), 50},
      {{3000, -3000}, 100},
      {{1, 2}, 0},
  };
  for (auto& c : cases) EXPECT_EQ(level_percent(c.s), c.level);
}

TEST(VoiceCodec, Resample) {
  // Outputs sit at input positions 0, 0.5, 1 and 1.5. The second is interpolated, and the one past
  // the end repeats the last sample.
  EXPECT_EQ(resample(std::vector<int16_t>{0, 100}, 24000, 48000), (std::vector<int16_t>{0, 50, 100, 100}));
  // Half a sample of output is still one sample: non-empty input does not vanish.
  EXPECT_EQ(resample(std::vector<int16_t>{77}, 48000, 24000), (std::vector<int16_t>{77}));
  std::vector<int16_t> s(441);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(i);
  auto r = resample(s, 44100, 24000);
  EXPECT_EQ(r.size(), 240u);
  EXPECT_EQ(r[0], 0);
  std::vector<int16_t> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resample(six, 48000, 24000), (std::vector<int16_t>{1, 3, 5}));
  // A rate of 0 returns the input as it is instead of dividing by it.
  EXPECT_EQ(resample(six, 0, 24000), six);
  EXPECT_EQ(resample(std::vector<int16_t>{-32768, 32767}, 8000, 48000).back(), 32767);
}

TEST(VoiceCodec, WavHeaderBytes) {
  auto h = wav_header(10);
  // Ten samples of 2 bytes make a data size of 20 and a RIFF size of 36 + 20 = 56. 0x5DC0 is 24000
  // Hz and 0xBB80 is 48000 bytes a second.
  const uint8_t want[44] = {'R', 'I', 'F', 'F', 56, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                            1,   0,   0xC0, 0x5D, 0, 0, 0x80, 0xBB, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 20, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.data(), want, 44), 0);
}
