/*
 * Checks end-to-end sealing of audio frames and H.264 video frames under a fixed key and salt, so
 * that sealed bytes can be compared with stored ones. A Sealer numbers its frames, and open_frame
 * checks a video frame and enters its counter in a ReplayWindow, so the order of calls on one
 * window matters. The helpers below it, from splitting NAL units to escaping and Exp-Golomb
 * reading, are tested on small inputs of their own.
 */
#include "security/meet_e2e.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meete2e;

// Key bytes 00 to 1f; the stored sealed frames depend on them and on test_salt.
E2eKey test_key() {
  Key32 k;
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return E2eKey(k);
}

Salt8 test_salt() { return {1, 2, 3, 4, 5, 6, 7, 8}; }

// Dereferences the result unchecked, so the argument has to be valid hex.
base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

// Header byte and payload of each unit (a start code may change between its two forms).
std::vector<base::Bytes> units_of(const base::Bytes& f) {
  std::vector<base::Bytes> out;
  for (auto u : split_nal_units(f)) out.emplace_back(f.begin() + u.header, f.begin() + u.end);
  return out;
}

// Four units: 09, 67 and 68 stay as they are, and only the slice 65 is sealed. After its header
// come the marker e3, the salt 01 to 08 and the counter. Counter 5, 00000005, appears as
// 0000030005 because a 03 is put in after two zero bytes.
const char* kPlainVideo = "0000000109f0000000016742001fe90000000168ce3880000001658884210000030145";
const char* kSealedVideo =
    "0000000109f0000000016742001fe90000000168ce388000000165e30102030405060708000003000500032d8e55d53ca60c83a78349a0"
    "6f993d1847a4d255be240e42";

// 32 bytes are 256 bits, which take 43 characters at six bits each. Equals signs are skipped
// wherever they stand and outer whitespace is dropped; a length of 42 or 44 or the plus sign of
// ordinary base64 is refused.
TEST(MeetKey, Base64urlText) {
  auto k = test_key();
  std::string text = k.to_base64url();
  EXPECT_EQ(text.size(), 43u);
  for (std::string t : {text, text + "=", "  " + text + "\n", text.substr(0, 10) + "=" + text.substr(10)}) {
    auto parsed = E2eKey::from_base64url(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ(parsed->key(), k.key());
  }
  for (std::string t : {text.substr(0, 42), text + "A", text.substr(0, 42) + "+", std::string()})
    EXPECT_FALSE(E2eKey::from_base64url(t)) << t;
}

TEST(MeetAudio, FirstFrameMatchesItsVectorAndOpens) {
  Sealer s(test_key(), MediaKind::Audio, test_salt());
  auto f = s.seal(base::as_bytes("voice"));
  EXPECT_EQ(base::hex_encode(f), "e3000102030405060708000000003f08e65499b8b4149bcde4b732229ad4ef3c846c87");
  auto second = s.seal(base::as_bytes("voice"));
  // The salt takes bytes 2 to 9 and the big-endian counter bytes 10 to 13, which the second frame
  // raises to 1.
  EXPECT_EQ(base::hex_encode(base::ByteView(second).subspan(10, 4)), "00000001");

  auto o = open_audio_frame(test_key(), f);
  ASSERT_TRUE(o);
  EXPECT_EQ(base::as_text(o->plain), "voice");
  EXPECT_EQ(o->salt, test_salt());
  EXPECT_EQ(o->counter, 0u);
  // Touches the second byte, the salt, the counter and the end of the sealed part, so a change in
  // the clear header is caught as well.
  for (size_t i : {size_t(1), size_t(5), size_t(12), f.size() - 1}) {
    auto d = f;
    d[i] ^= 1;
    EXPECT_FALSE(open_audio_frame(test_key(), d)) << i;
  }
  EXPECT_FALSE(open_audio_frame(test_key(), base::ByteView(f.data(), 30)));
}

TEST(MeetVideo, SealsOnlySlicesAndKeepsTheRestByteForByte) {
  auto plain = unhex(kPlainVideo);
  auto sealed = seal_video_frame(test_key(), test_salt(), 5, plain);
  EXPECT_EQ(base::hex_encode(sealed), kSealedVideo);
  ReplayWindow w;
  auto opened = open_frame(test_key(), w, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::hex_encode(*opened), kPlainVideo);
  EXPECT_FALSE(open_frame(test_key(), w, sealed));  // replayed
}

// The slice type is the second Exp-Golomb number in the payload. 88 is 1 0001000, giving 0 and 7;
// b0 is 1 011 0000, giving 0 and 2. E3 is also the answer for units that are not slices and for
// numbers that cannot be read.
TEST(MeetVideo, SliceMarkers) {
  EXPECT_EQ(slice_marker(0x65, unhex("88")), 0xE3);  // slice_type 7
  EXPECT_EQ(slice_marker(0x65, unhex("b0")), 0xDB);  // slice_type 2
  EXPECT_EQ(slice_marker(0x41, unhex("a0")), 0xD3);  // slice_type 1 in a non-IDR slice
  EXPECT_EQ(slice_marker(0x06, unhex("b0")), 0xE3);  // SEI is not a slice
  EXPECT_EQ(slice_marker(0x65, unhex("0000")), 0xE3);  // too many leading zeros
}

// Returns the value and the bit position after it, so each call starts where the last one ended.
TEST(MeetVideo, ExpGolomb) {
  auto b = unhex("a6");  // 1 010 011 0: values 0, 1, 2
  auto v0 = read_exp_golomb(b, 0);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->first, 0u);
  auto v1 = read_exp_golomb(b, v0->second);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->first, 1u);
  auto v2 = read_exp_golomb(b, v1->second);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->first, 2u);
  EXPECT_FALSE(read_exp_golomb(b, v2->second));  // a lone 0 bit runs off the end
  // Sixteen zeros, a 1 and sixteen more ones give 2^17 - 1, less one: 131070. That takes 33 bits,
  // so the same input without its last byte is one bit short.
  EXPECT_EQ(read_exp_golomb(unhex("0000ffff80"), 0)->first, 131070u);  // 16 leading zeros is the most
  EXPECT_FALSE(read_exp_golomb(unhex("0000ffff"), 0));
  EXPECT_FALSE(read_exp_golomb(unhex("000000ff"), 0));
}

// The ff before the first start code belongs to no unit. A unit ends where the next start code
// begins, so the first ends at 7 although its successor's header is at 10.
TEST(MeetVideo, SplitFindsBothStartCodeForms) {
  auto f = unhex("ff0000000109f0000001650102");
  auto u = split_nal_units(f);
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].start, 1u);
  EXPECT_EQ(u[0].header, 5u);
  EXPECT_EQ(u[0].end, 7u);
  EXPECT_EQ(u[1].start, 7u);
  EXPECT_EQ(u[1].header, 10u);
  EXPECT_EQ(u[1].end, 13u);
  EXPECT_TRUE(split_nal_units(unhex("0102030000")).empty());
}

TEST(MeetVideo, StartCodesInsideTheSealedBodyAreEscapedAndRestored) {
  base::Bytes body = {0, 0, 1};
  base::Bytes out;
  add_emulation_prevention(body, out);
  EXPECT_EQ(base::hex_encode(out), "00000301");
  EXPECT_EQ(remove_emulation_prevention(out), body);
  // Many frames: every body's bytes pass through escaping intact.
  Sealer s(test_key(), MediaKind::Video, test_salt());
  ReplayWindow w;
  for (int i = 0; i < 300; ++i) {
    // Two parameter sets behind four-byte start codes; the slices added below use the three-byte
    // form.
    base::Bytes frame = unhex("0000000167420000000168ce");
    for (int slice = 0; slice < 3; ++slice) {
      // The byte from i wraps after 255, so frame 256 repeats the content of frame 0. It still
      // opens because the sealer's counter has moved on.
      base::Bytes part = {0, 0, 1, 0x41, 0x9a, uint8_t(i), uint8_t(slice)};
      frame.insert(frame.end(), part.begin(), part.end());
    }
    auto sealed = s.seal_video(frame);
    auto opened = open_frame(test_key(), w, sealed);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(units_of(*opened), units_of(frame)) << i;
  }
}

TEST(MeetVideo, RefusedFrames) {
  auto sealed = unhex(kSealedVideo);
  ReplayWindow w;
  // Parameter sets alone carry nothing authenticated: dropped.
  EXPECT_FALSE(open_frame(test_key(), w, unhex("0000000167420000000168ce38")));
  EXPECT_FALSE(open_frame(test_key(), w, unhex("0102")));
  EXPECT_FALSE(open_frame(test_key(), w, unhex("00000001650000000001")));  // last start code has no header
  auto d = sealed;
  d.back() ^= 1;
  EXPECT_FALSE(open_frame(test_key(), w, d));
  // The slice's NAL header is bound: an IDR turned into a non-IDR slice fails.
  d = sealed;
  // Units of 6, 9 and 8 bytes and a three-byte start code come first, so index 26 is the slice
  // header 65. Its low five bits, the NAL type, go from 5 to 1.
  d[26] = 0x61;
  EXPECT_FALSE(open_frame(test_key(), w, d));

  // Two sealed units with another counter, or the same index, are refused.
  Sealer s(test_key(), MediaKind::Video, test_salt());
  auto a = s.seal_video(unhex("00000001419a01"));
  auto b = s.seal_video(unhex("00000001419a02"));
  base::Bytes mixed = a;
  mixed.insert(mixed.end(), b.begin(), b.end());
  EXPECT_FALSE(open_frame(test_key(), w, mixed));
  base::Bytes twice = a;
  twice.insert(twice.end(), a.begin(), a.end());
  EXPECT_FALSE(open_frame(test_key(), w, twice));
  // The same window has already refused two frames with this counter. That the frame still opens
  // shows that a refused frame does not use up its counter.
  EXPECT_TRUE(open_frame(test_key(), w, a));
}

// The window covers the newest counter and the 64 before it: with 100 as newest, 36 is the oldest
// still accepted and 35 is too old, though it was not seen.
TEST(MeetReplay, WindowAndSenderLimit) {
  ReplayWindow w;
  Salt8 s = test_salt();
  ASSERT_TRUE(w.accept(s, 100));
  for (uint32_t c = 36; c <= 99; ++c) EXPECT_TRUE(w.accept(s, c)) << c;
  for (uint32_t c = 36; c <= 100; ++c) EXPECT_FALSE(w.accept(s, c)) << c;
  EXPECT_FALSE(w.accept(s, 35));
  EXPECT_TRUE(w.accept(s, 164));  // a jump of 64 keeps only counter 100
  EXPECT_TRUE(w.accept(s, 163));
  EXPECT_FALSE(w.accept(s, 100));

  ReplayWindow senders;
  // One more sender than the window remembers. Salt 0 is forgotten, so its counter 5 passes a
  // second time, while the latest salt is still known.
  for (uint8_t i = 0; i < 17; ++i) ASSERT_TRUE(senders.accept(Salt8{i}, 5));
  EXPECT_TRUE(senders.accept(Salt8{0}, 5));   // the oldest was pushed out
  EXPECT_FALSE(senders.accept(Salt8{16}, 5));
}

TEST(MeetKeys, CacheIsSharedAndBounded) {
  auto k = test_key();
  auto copy = k;
  Salt8 s = test_salt();
  EXPECT_FALSE(cached_key(k, MediaKind::Audio, s));
  // The sealer works on the copy, yet the lookup below goes through k: copies of a key share one
  // cache.
  Sealer sealer(copy, MediaKind::Audio, s);
  (void)sealer.seal(base::as_bytes("x"));
  EXPECT_EQ(cached_key(k, MediaKind::Audio, s), media_key(k, MediaKind::Audio, s));
  EXPECT_NE(media_key(k, MediaKind::Audio, s), media_key(k, MediaKind::Video, s));
  // With the audio entry already there, 64 more overfill the cache, which then drops everything at
  // once, including that entry.
  for (uint8_t i = 0; i < 64; ++i) cache_key(k, MediaKind::Video, Salt8{i, 9}, Key32{});
  EXPECT_FALSE(cached_key(k, MediaKind::Audio, s));  // emptied when full

  // A key that opened nothing is not cached.
  auto other = E2eKey(Key32{});
  auto f = sealer.seal(base::as_bytes("x"));
  EXPECT_FALSE(open_audio_frame(other, f));
  EXPECT_FALSE(cached_key(other, MediaKind::Audio, s));
}

}  // namespace
