/*
 * Pins the binary message codec from both directions: messages are encoded and decoded back, and
 * hand-built bytes are compared with the encoder's output or fed to the decoder. The samples drive
 * the round trips, while the small byte builder makes input the encoder would not produce, such as
 * oversized counts, cut entries and odd flag values. Further tests cover where each side enforces
 * its size bounds, how broken UTF-8 is repaired, and how messages are rendered for the log.
 */
#include "net/codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace proto;

namespace {

using Raw = std::vector<uint8_t>;

// Little builder for hand-made wire input.
struct B {
  Raw b;
  B& u8(uint8_t v) { b.push_back(v); return *this; }
  B& u16(uint16_t v) { return le(v, 2); }
  B& u32(uint32_t v) { return le(v, 4); }
  B& u64(uint64_t v) { return le(v, 8); }
  B& fill(size_t n, uint8_t v = 'a') { b.insert(b.end(), n, v); return *this; }
  B& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // The length is a u32 count of bytes, not characters, followed by the text with no terminator.
  B& lstr(std::string_view s) { u32(uint32_t(s.size())); return str(s); }
  // Lowest byte first: le(0x1234, 2) appends 0x34 and then 0x12.
  B& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // Lets a finished builder chain stand wherever a Raw is expected; the bytes are copied.
  operator Raw() const { return b; }
};

// Each byte is 7 more than the one before, modulo 256. As 7 is odd, the pattern repeats only after
// 256 bytes, so data shifted by a few bytes does not compare equal.
Bytes bytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Taking a Raw lets callers pass a braced byte list or a builder chain directly.
std::optional<Msg> dec(const Raw& r) { return decode(r); }

// One message of every variant with fields that differ from their defaults.
std::vector<Msg> samples() {
  // A new message type needs an entry here, or the variant count in the round-trip test fails.
  // Several values sit at the edge of their type, such as the smallest int32 in MouseDelta and a
  // file size above 32 bits, so that a field narrowed on the wire shows up.
  return {
      ScreenInfo{1920, 1080},
      Frame{640, 480, bytes(1000)},
      Video{1280, 720, true, bytes(300)},
      Caps{true, true},
      Tiles{800, 600, {Tile{0, 0, 64, 64, bytes(50)}, Tile{64, 128, 32, 16, {}}, Tile{7, 8, 9, 10, bytes(3)}}},
      Refine{800, 600, {Tile{1, 2, 3, 4, bytes(20)}}},
      Damage{1024, 768, {{1, 2, 3, 4}, {65535, 0, 100, 65535}}},
      Cursor{-5, 70000, true},
      MouseMove{-1, 2147483647},
      MouseDelta{-2147483647 - 1, 9},
      MouseButton{3, true},
      Wheel{-3},
      Key{0x1F600, true, true},
      KeyVk{0xA5, true, false},
      Special{7},
      Clipboard{"Grüße – 日本 😀\n\tende"},
      SetMode{1},
      Monitors{1, {MonitorInfo{"DP-1", 2560, 1440, false}, MonitorInfo{"Büro", 1920, 1080, true}}},
      SetMonitor{2},
      SetResolution{1600, 900},
      Resolutions{{{1920, 1080}, {1280, 720}, {800, 600}}},
      FileOffer{42, "bericht ü.pdf", 0x1'0000'0001ull},
      FileChunk{42, 0xFFFF'FFFF'FFull, bytes(777)},
      FileEnd{42, true, "fertig"},
      FileAck{42, 123456789012ull},
      P2pOffer{0xDEADBEEFCAFEF00Dull, {"192.168.1.2:5000", "10.0.0.1:6000"}},
      P2pState{true, 35},
      Audio{99, bytes(160)},
      NeedKeyframe{},
      Refresh{},
      Ping{0x0102030405060708ull},
      Pong{0xFFFFFFFFFFFFFFFFull},
      AiHello{1},
      AiReq{5, "{\"frage\":\"wie?\"}"},
      AiRes{5, "antwort"},
      AiState{true, "Assistent aktiv"},
      Indicator{true},
      Still{true},
  };
}

TEST(Codec, EveryVariantRoundTripsAndEveryPrefixIsRefused) {
  std::set<size_t> seen;
  for (const Msg& m : samples()) {
    SCOPED_TRACE(describe(m));
    seen.insert(m.index());
    Raw e = encode(m);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0], tag_of(m));
    auto d = decode(e);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, m);
    // Stops one short of the full message, so each length tried lacks at least one byte. For
    // NeedKeyframe, which is a lone tag, only the empty prefix remains.
    for (size_t n = 0; n < e.size(); ++n) {
      ASSERT_FALSE(decode(std::span(e).first(n)).has_value()) << "prefix of " << n << " bytes";
    }
    // Extra bytes after the last field are ignored.
    Raw longer = e;
    longer.insert(longer.end(), {0xFF, 0x00, 0x7F});
    auto d2 = decode(longer);
    ASSERT_TRUE(d2.has_value());
    EXPECT_EQ(*d2, m);
  }
  // The set holds the distinct variant indexes met, so a second sample of one type cannot hide a
  // missing one.
  EXPECT_EQ(seen.size(), std::variant_size_v<Msg>);
}

TEST(Codec, WireFormIsLittleEndianInTableOrder) {
  struct Case {
    Msg m;
    Raw wire;
  };
  // The bytes are written out by hand because a mistake made alike in encoder and decoder would
  // survive a round trip. Signed fields go out as two's complement, so the cursor's -2 is
  // 0xFFFFFFFE. Lists and blobs carry a u32 count ahead of their content.
  std::vector<Case> cases = {
      {ScreenInfo{0x01020304, 0x0A0B0C0D}, B().u8(0x20).u32(0x01020304).u32(0x0A0B0C0D)},
      {Cursor{-2, 1, true}, B().u8(0x23).u32(0xFFFFFFFE).u32(1).u8(1)},
      {KeyVk{0x1234, true, false}, B().u8(0x35).u16(0x1234).u8(1).u8(0)},
      // declared id, name, size; on the wire id, size, name
      {FileOffer{7, "ab", 9}, B().u8(0x50).u32(7).u64(9).lstr("ab")},
      {Tiles{2, 3, {Tile{4, 5, 6, 7, {0xFF, 0xD8}}}},
       B().u8(0x22).u32(2).u32(3).u32(1).u32(4).u32(5).u32(6).u32(7).u32(2).u8(0xFF).u8(0xD8)},
      {Monitors{1, {MonitorInfo{"X", 10, 20, true}}}, B().u8(0x24).u8(1).u32(1).lstr("X").u32(10).u32(20).u8(1)},
      {Damage{5, 6, {{1, 2, 3, 4}}}, B().u8(0x28).u32(5).u32(6).u32(1).u16(1).u16(2).u16(3).u16(4)},
      {Video{1, 2, true, {9}}, B().u8(0x25).u32(1).u32(2).u8(1).u32(1).u8(9)},
      {P2pOffer{1, {"a", "bc"}}, B().u8(0x60).u64(1).u32(2).lstr("a").lstr("bc")},
      {NeedKeyframe{}, B().u8(0x62)},
      {Refresh{}, B().u8(0x63)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.m));
    EXPECT_EQ(encode(c.m), c.wire);
  }
}

TEST(Codec, CapsPacksTwoFlagsIntoOneByte) {
  struct Enc {
    bool h264, layer;
    uint8_t byte;
  };
  // The layer flag is written only together with h264: the pair false, true encodes as 0, so that
  // combination does not survive a round trip.
  for (Enc c : {Enc{false, false, 0}, Enc{true, false, 1}, Enc{true, true, 3}, Enc{false, true, 0}}) {
    EXPECT_EQ(encode(Caps{c.h264, c.layer}), Raw({0x26, c.byte})) << c.h264 << c.layer;
  }
  struct Dec {
    uint8_t byte;
    bool h264, layer;
  };
  // Reading is looser than writing. A non-zero byte turns h264 on, even 4, while layer follows bit
  // 1. So 2, which the encoder does not produce, reads as both flags set.
  for (Dec c : {Dec{0, false, false}, Dec{1, true, false}, Dec{2, true, true}, Dec{3, true, true},
                Dec{4, true, false}, Dec{0xFF, true, true}}) {
    auto d = dec({0x26, c.byte});
    ASSERT_TRUE(d) << int(c.byte);
    EXPECT_EQ(std::get<Caps>(*d), (Caps{c.h264, c.layer})) << int(c.byte);
  }
}

TEST(Codec, FlagsAreNonZeroExceptIndicatorAndStillTakeBitZero) {
  struct Case {
    Raw in;
    Msg want;
  };
  // Indicator and Still look at bit 0 alone, so 2 is false and 0x81 is true. The other flags here
  // count as set for whatever is not zero, such as 0x80 or 2.
  std::vector<Case> cases = {
      {{0x90, 2}, Indicator{false}},
      {{0x90, 3}, Indicator{true}},
      {{0x91, 2}, Still{false}},
      {{0x91, 0x81}, Still{true}},
      {B().u8(0x23).u32(1).u32(2).u8(2), Cursor{1, 2, true}},
      {B().u8(0x31).u8(1).u8(0x80), MouseButton{1, true}},
      {B().u8(0x33).u32(5).u8(7).u8(0), Key{5, true, false}},
      {B().u8(0x35).u16(5).u8(0).u8(9), KeyVk{5, false, true}},
      {B().u8(0x25).u32(1).u32(1).u8(4).u32(0), Video{1, 1, true, {}}},
      {B().u8(0x52).u32(1).u8(2).lstr(""), FileEnd{1, true, ""}},
      {B().u8(0x61).u8(5).u32(9), P2pState{true, 9}},
      {B().u8(0x83).u8(0x10).lstr("n"), AiState{true, "n"}},
  };
  for (const Case& c : cases) {
    auto d = dec(c.in);
    ASSERT_TRUE(d) << describe(c.want);
    EXPECT_EQ(*d, c.want);
    // The encoder writes every flag as 0 or 1.
    Raw e = encode(*d);
    // Both forms have the same length, since they can differ only in flag values, so one index
    // fits both. A byte that changed must be a flag brought to 0 or 1: the cursor's 2 comes back
    // as 1.
    for (size_t i = 0; i < e.size(); ++i) {
      if (c.in[i] != e[i]) {
        EXPECT_LE(e[i], 1) << describe(c.want) << " byte " << i;
      }
    }
  }
}

TEST(Codec, UnknownTagsAndEmptyInputGiveNothing) {
  EXPECT_FALSE(dec({}));
  for (int tag : {0x00, 0x01, 0x10, 0x1F, 0x29, 0x2F, 0x3C, 0x3F, 0x42, 0x4F, 0x54, 0x5F, 0x64, 0x6F, 0x71, 0x7F,
                  0x84, 0x8F, 0x92, 0xA0, 0xFF}) {
    // The zero bytes give the tag a body to read, so a refusal is down to the tag and not to input
    // that ends too early.
    Raw in(32, 0);
    in[0] = uint8_t(tag);
    EXPECT_FALSE(dec(in)) << std::hex << tag;
  }
}

TEST(Codec, DecoderRefusesLengthsAndCountsAboveTheirBound) {
  struct Case {
    const char* what;
    Raw at_bound, above;
  };
  // Builds a tag, some u32 header fields, an optional flag byte, then a length and that many
  // bytes. The content is really present even above the bound, so a refusal can only come from the
  // bound and not from running out of input.
  auto blob = [](uint8_t tag, size_t head_u32s, size_t n, bool flag_before = false) {
    B b;
    b.u8(tag);
    for (size_t i = 0; i < head_u32s; ++i) b.u32(1);
    if (flag_before) b.u8(1);
    b.u32(uint32_t(n)).fill(n);
    return Raw(b);
  };
  // FileOffer and FileChunk share this head: a u32 id, then a u64 that is the size in one and the
  // offset in the other.
  auto text_after_u32_u64 = [](uint8_t tag, size_t n) { return Raw(B().u8(tag).u32(1).u64(2).u32(uint32_t(n)).fill(n)); };
  // Each tile is complete, with a one-byte picture, so only the count differs between the two
  // inputs.
  auto tiles = [](uint8_t tag, size_t n) {
    B b;
    b.u8(tag).u32(100).u32(100).u32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) b.u32(0).u32(0).u32(1).u32(1).u32(1).u8(0xAB);
    return Raw(b);
  };
  // A rectangle is four u16 values, so 8 zero bytes each.
  auto damage = [](size_t n) { return Raw(B().u8(0x28).u32(1).u32(1).u32(uint32_t(n)).fill(8 * n, 0)); };
  // An entry is a width and a height of 4 bytes each, again 8 in all.
  auto resolutions = [](size_t n) { return Raw(B().u8(0x3B).u32(uint32_t(n)).fill(8 * n, 0)); };
  // Count and name length vary separately, so each of the two bounds is reached while the other
  // stays well within its limit.
  auto monitors = [](size_t n, size_t name) {
    B b;
    b.u8(0x24).u8(0).u32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) b.u32(uint32_t(name)).fill(name).u32(1).u32(1).u8(0);
    return Raw(b);
  };
  auto offer = [](size_t n, size_t len) {
    B b;
    b.u8(0x60).u64(1).u32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) b.u32(uint32_t(len)).fill(len, '1');
    return Raw(b);
  };
  std::vector<Case> cases = {
      {"Video data", blob(0x25, 2, kMaxVideoBytes, true), blob(0x25, 2, kMaxVideoBytes + 1, true)},
      {"Clipboard", blob(0x37, 0, kMaxClipboardBytes), blob(0x37, 0, kMaxClipboardBytes + 1)},
      {"FileOffer name", text_after_u32_u64(0x50, 512), text_after_u32_u64(0x50, 513)},
      {"FileChunk data", text_after_u32_u64(0x51, kMaxChunkBytes), text_after_u32_u64(0x51, kMaxChunkBytes + 1)},
      {"FileEnd msg", blob(0x52, 1, 512, true), blob(0x52, 1, 513, true)},
      {"Audio", blob(0x70, 1, 4096), blob(0x70, 1, 4097)},
      {"AiReq body", blob(0x81, 1, kMaxAiBodyBytes), blob(0x81, 1, kMaxAiBodyBytes + 1)},
      {"AiRes body", blob(0x82, 1, kMaxAiBodyBytes), blob(0x82, 1, kMaxAiBodyBytes + 1)},
      {"AiState note", blob(0x83, 0, 512, true), blob(0x83, 0, 513, true)},
      {"Tiles count", tiles(0x22, 4096), tiles(0x22, 4097)},
      {"Refine count", tiles(0x27, 4096), tiles(0x27, 4097)},
      {"Damage count", damage(4096), damage(4097)},
      {"Resolutions count", resolutions(64), resolutions(65)},
      {"Monitors count", monitors(32, 3), monitors(33, 3)},
      {"Monitors name", monitors(1, 512), monitors(1, 513)},
      {"P2pOffer count", offer(8, 5), offer(9, 5)},
      {"P2pOffer address", offer(1, 64), offer(1, 65)},
  };
  // The pair is needed: the accepted input proves the layout is right, so the refused one, a
  // single step larger, fails for its size.
  for (const Case& c : cases) {
    EXPECT_TRUE(dec(c.at_bound)) << c.what;
    EXPECT_FALSE(dec(c.above)) << c.what;
  }
}

TEST(Codec, DecoderRefusesLengthsThatRunPastTheEnd) {
  struct Case {
    const char* what;
    Raw in;
  };
  // These counts and lengths promise more than follows, mostly by a single byte: two damage
  // rectangles need 16 bytes and get 15, three resolutions need 24 and get 23. In the huge-length
  // case the picture starts at byte 13, and 13 + 0xFFFFFFFF would wrap to 12 in 32-bit arithmetic,
  // so an end computed that way would seem to lie inside the input.
  std::vector<Case> cases = {
      {"Frame jpeg one short", B().u8(0x21).u32(1).u32(1).u32(10).fill(9)},
      {"Frame huge length", B().u8(0x21).u32(1).u32(1).u32(0xFFFFFFFF).fill(40)},
      {"Tile jpeg past end", B().u8(0x22).u32(1).u32(1).u32(1).u32(0).u32(0).u32(1).u32(1).u32(5).fill(4)},
      {"Tiles count above entries", B().u8(0x22).u32(1).u32(1).u32(2).u32(0).u32(0).u32(1).u32(1).u32(0)},
      {"Monitors entry without w h primary", B().u8(0x24).u8(0).u32(1).lstr("DP-1").u32(1920)},
      {"second Monitors entry cut", B().u8(0x24).u8(0).u32(2).lstr("A").u32(1).u32(1).u8(1).lstr("B").u32(1).u32(1)},
      {"Damage rect cut", B().u8(0x28).u32(1).u32(1).u32(2).fill(15, 0)},
      {"Resolutions cut", B().u8(0x3B).u32(3).fill(23, 0)},
      {"P2pOffer address cut", B().u8(0x60).u64(1).u32(2).lstr("a").u32(3).str("bc")},
      {"Clipboard cut", B().u8(0x37).u32(4).str("abc")},
  };
  for (const Case& c : cases) EXPECT_FALSE(dec(c.in)) << c.what;
  // A Frame takes any JPEG length that is present.
  auto f = dec(B().u8(0x21).u32(1).u32(1).u32(20u << 20).fill(20u << 20));
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<Frame>(*f).jpeg.size(), 20u << 20);
}

// Reads a length or count straight from the encoded bytes, independent of the decoder. The caller
// must make sure that four bytes exist at the offset.
uint32_t u32_at(const Raw& e, size_t off) {
  return uint32_t(e[off]) | uint32_t(e[off + 1]) << 8 | uint32_t(e[off + 2]) << 16 | uint32_t(e[off + 3]) << 24;
}

TEST(Codec, EncoderCutsListsAndBytesToTheirBound) {
  Damage dmg{10, 10, {}};
  // x carries the index, so the last rectangle kept must show 4095: the list is cut at its end and
  // keeps its order.
  for (int i = 0; i < 5000; ++i) dmg.rects.push_back({uint16_t(i), 1, 2, 3});
  auto d = decode(encode(dmg));
  ASSERT_TRUE(d);
  auto& rects = std::get<Damage>(*d).rects;
  ASSERT_EQ(rects.size(), 4096u);
  EXPECT_EQ(rects.back().x, 4095);

  Resolutions res;
  for (uint32_t i = 0; i < 100; ++i) res.list.push_back({i, i});
  auto r = decode(encode(res));
  ASSERT_TRUE(r);
  ASSERT_EQ(std::get<Resolutions>(*r).list.size(), 64u);
  EXPECT_EQ(std::get<Resolutions>(*r).list.back().first, 63u);

  Monitors mon;
  // Both bounds apply at once: 40 entries become 32, and each 600-byte name becomes 512. Entry 31
  // has the letter at 31 % 26 = 5, an F, which shows that names stay with their entries.
  for (int i = 0; i < 40; ++i) mon.list.push_back({std::string(600, char('A' + i % 26)), 1, 2, i == 39});
  auto m = decode(encode(mon));
  ASSERT_TRUE(m);
  auto& list = std::get<Monitors>(*m).list;
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list[31].name, std::string(512, char('A' + 31 % 26)));
  EXPECT_EQ(list[31].w, 1u);

  P2pOffer off{1, {}};
  for (int i = 0; i < 10; ++i) off.addrs.push_back(std::string(100, char('0' + i)));
  auto o = decode(encode(off));
  ASSERT_TRUE(o);
  auto& addrs = std::get<P2pOffer>(*o).addrs;
  ASSERT_EQ(addrs.size(), 8u);
  EXPECT_EQ(addrs[7], std::string(64, '7'));

  struct Cut {
    Msg m;
    size_t len_offset, want;
  };
  // len_offset is where the u32 length sits. For FileChunk that is tag 1 + id 4 + offset 8 = 13,
  // for FileEnd tag 1 + id 4 + flag 1 = 6.
  std::vector<Cut> cuts = {
      {Audio{1, bytes(5000)}, 5, 4096},
      {FileChunk{1, 0, bytes(kMaxChunkBytes + 100)}, 13, kMaxChunkBytes},
      {AiReq{1, std::string(kMaxAiBodyBytes + 5, 'q')}, 5, kMaxAiBodyBytes},
      {AiRes{1, std::string(kMaxAiBodyBytes + 5, 'q')}, 5, kMaxAiBodyBytes},
      {AiState{true, std::string(700, 'n')}, 2, 512},
      {FileEnd{1, false, std::string(513, 'e')}, 6, 512},
      {FileOffer{1, std::string(513, 'f'), 5}, 13, 512},
  };
  for (const Cut& c : cuts) {
    Raw e = encode(c.m);
    EXPECT_EQ(u32_at(e, c.len_offset), c.want) << name_of(c.m);
    // The cut field comes last on the wire in these messages, so the size is its offset, 4 length
    // bytes and the content. A length cut without cutting the bytes would fail here.
    EXPECT_EQ(e.size(), c.len_offset + 4 + c.want) << name_of(c.m);
    EXPECT_TRUE(decode(e)) << name_of(c.m);
  }
}

TEST(Codec, ClipboardIsCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t want;
  };
  std::string ascii(300000, 'x');
  // "€" is 3 bytes; placed so that it straddles the bound.
  std::string euro = std::string(kMaxClipboardBytes - 1, 'x') + "€" + "yyy";
  std::string emoji = std::string(kMaxClipboardBytes - 2, 'x') + "😀";
  std::string exact = std::string(kMaxClipboardBytes - 3, 'x') + "€" + "z";
  std::string all_cont(300000, '\x80');  // nothing but continuation bytes: cut to nothing
  // The cut steps back to the start of a character that would be split: the euro sign begins one
  // byte before the bound, so the text ends there. In the exact case the sign's last byte is the
  // last one allowed, so it stays and only the z is lost.
  for (const Case& c : {Case{ascii, kMaxClipboardBytes}, Case{euro, kMaxClipboardBytes - 1},
                        Case{emoji, kMaxClipboardBytes - 2}, Case{exact, kMaxClipboardBytes},
                        Case{all_cont, 0}, Case{"kurz", 4}}) {
    Raw e = encode(Clipboard{c.text});
    ASSERT_EQ(u32_at(e, 1), c.want);
    auto d = decode(e);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<Clipboard>(*d).text, c.text.substr(0, c.want));
  }
}

// Names are cut by bytes alone, unlike clipboard text. The first half of the ü is sent as byte
// 512, and the decoder turns that stray lead byte into U+FFFD instead of refusing the message.
TEST(Codec, NameCutInsideACharacterArrivesWithReplacement) {
  // 511 ASCII bytes, then "ü" (2 bytes) over the 512-byte bound.
  std::string name = std::string(511, 'n') + "ü" + std::string(87, 'm');
  ASSERT_EQ(name.size(), 600u);
  Raw e = encode(FileOffer{3, name, 1});
  EXPECT_EQ(u32_at(e, 13), 512u);
  auto d = decode(e);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<FileOffer>(*d).name, std::string(511, 'n') + "\uFFFD");
}

// Here the encoder applies no bound, unlike for the other lists and blobs, and it is the decoder
// that refuses. A sender must therefore keep tiles and video data within the limits itself, or the
// whole message is lost at the receiver.
TEST(Codec, TileCountAndVideoDataAreWrittenWhole) {
  Tiles many{64, 64, std::vector<Tile>(4097, Tile{1, 2, 3, 4, {0xAA}})};
  Raw e = encode(many);
  EXPECT_EQ(u32_at(e, 9), 4097u);
  // The head is the tag and three u32 values, 13 bytes. Each tile adds five u32 values and one
  // picture byte, 21 in all.
  EXPECT_EQ(e.size(), 13 + 4097 * 21u);
  EXPECT_FALSE(decode(e));
  // One tile fewer gives 4096, which the decoder takes.
  many.tiles.pop_back();
  auto d = decode(encode(many));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Tiles>(*d), many);

  Video big{1, 1, false, Bytes(kMaxVideoBytes + 1, 7)};
  Raw v = encode(big);
  // The 14 bytes ahead of the data are the tag, width, height, the flag and the length: 1 + 4 + 4
  // + 1 + 4.
  EXPECT_EQ(v.size(), 14 + kMaxVideoBytes + 1);
  EXPECT_FALSE(decode(v));
}

TEST(Codec, PictureMessagesReserveTheirWholeSizeOnce) {
  for (const Msg& m : {Msg{Frame{1, 1, bytes(200 << 10)}}, Msg{Video{1, 1, true, bytes(5000)}},
                       Msg{Tiles{1, 1, std::vector<Tile>(40, Tile{0, 0, 1, 1, bytes(4096)})}},
                       Msg{Clipboard{std::string(300000, 'c')}}, Msg{FileChunk{1, 2, bytes(600000)}},
                       Msg{Audio{1, bytes(4000)}}, Msg{AiReq{1, std::string(2000, 'b')}}}) {
    Raw e = encode(m);
    // Equality holds when the buffer is reserved at exactly the final size; growing step by step
    // would usually leave spare room. The clipboard text is longer than its bound, so the
    // reservation has to count the cut length and not the original one.
    EXPECT_EQ(e.capacity(), e.size()) << name_of(m);
  }
}

TEST(Codec, LenientUtf8ReplacesEachMaximalBadSequence) {
  struct Case {
    std::string in, want;
  };
  const std::string R = "\uFFFD";
  // A sequence that starts validly but is cut short gives one replacement, as with E2 82. Where
  // the second byte is already not allowed after the lead, each byte is replaced alone: ED may not
  // be followed by A0, so ED A0 80 gives three. A zero byte is valid text and passes through.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"Grüße 😀", "Grüße 😀"},
      {"a\x80z", "a" + R + "z"},
      {"\xC3", R},                          // lead byte at the end
      {"\xE2\x82", R},                      // cut 3-byte sequence: one replacement
      {"\xF0\x9F\x98", R},                  // cut 4-byte sequence: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},                  // overlong form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xFF\xFE", R + R},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    auto in = std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    // The function is checked alone first, then through a Clipboard message, which shows that the
    // decoder applies the same repair.
    EXPECT_EQ(utf8_lossy(in), c.want) << c.in;
    // A bad text never makes the message fail.
    auto d = dec(B().u8(0x37).lstr(c.in));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<Clipboard>(*d).text, c.want);
  }
}

TEST(Codec, DescribeNamesTheVariantAndItsFields) {
  struct Case {
    Msg m;
    std::string want;
  };
  // Pictures and clipboard text appear only as a byte count, so their content stays out of the
  // log. Quotes and control characters in names are escaped, which keeps a name with a newline on
  // one log line.
  std::vector<Case> cases = {
      {MouseMove{-3, 4}, "MouseMove { x: -3, y: 4 }"},
      {NeedKeyframe{}, "NeedKeyframe {}"},
      {Frame{640, 480, bytes(1234)}, "Frame { width: 640, height: 480, jpeg: <1234 bytes> }"},
      {FileOffer{1, "a\"b\n", 9}, "FileOffer { id: 1, name: \"a\\\"b\\x0a\", size: 9 }"},
      {Caps{true, false}, "Caps { h264: true, layer: false }"},
      {Clipboard{"geheim"}, "Clipboard { text: <6 bytes> }"},
      {Resolutions{{{800, 600}}}, "Resolutions { list: [800x600] }"},
      {Monitors{0, {{"A", 1, 2, true}}}, "Monitors { active: 0, list: [MonitorInfo { name: \"A\", w: 1, h: 2, primary: true }] }"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.m), c.want);
  // Long texts are shortened for the log line, never inside a character.
  std::string note = std::string(199, 'n') + "ü" + std::string(100, 'x');
  // The full text is 199 + 2 + 100 = 301 bytes, and the number shown is that original length. The
  // ü takes two bytes and is dropped whole.
  EXPECT_EQ(describe(AiState{false, note}),
            "AiState { on: false, note: \"" + std::string(199, 'n') + "\"… (301 bytes) }");
  // Every variant has a rendering that starts with its name.
  for (const Msg& m : samples()) EXPECT_EQ(describe(m).rfind(std::string(name_of(m)) + " {", 0), 0u);
}

}  // namespace
