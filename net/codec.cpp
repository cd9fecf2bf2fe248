/*
 * Turns messages into little-endian byte strings and back, and renders them as one-line text. A
 * message is a tag byte followed by its fields: encode reserves space through SizeOf, writes the
 * tag and lets Encoder add the body, while decode checks the tag and the shortest length before
 * decode_body reads the fields through a bounds-checked Reader. Field order in Encoder and
 * decode_body has to match, since nothing on the wire names a field. Encoding cuts many oversized
 * fields to their bounds, whereas decoding refuses a message that exceeds them.
 */
#include "net/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace proto {
namespace {

// ---- tags ----------------------------------------------------------------

template <class T> struct TagOf;
// The primary TagOf template has no definition, so a message type without a line below fails to
// compile in tag_of and name_of instead of getting a wrong tag.
#define OD_TAG(T, v, n)                                 \
  template <> struct TagOf<T> {                         \
    static constexpr uint8_t tag = v;                   \
    static constexpr std::string_view name = n;         \
  }
OD_TAG(ScreenInfo, 0x20, "ScreenInfo");
OD_TAG(Frame, 0x21, "Frame");
OD_TAG(Tiles, 0x22, "Tiles");
OD_TAG(Cursor, 0x23, "Cursor");
OD_TAG(Monitors, 0x24, "Monitors");
OD_TAG(Video, 0x25, "Video");
OD_TAG(Caps, 0x26, "Caps");
OD_TAG(Refine, 0x27, "Refine");
OD_TAG(Damage, 0x28, "Damage");
OD_TAG(MouseMove, 0x30, "MouseMove");
OD_TAG(MouseButton, 0x31, "MouseButton");
OD_TAG(Wheel, 0x32, "Wheel");
OD_TAG(Key, 0x33, "Key");
OD_TAG(MouseDelta, 0x34, "MouseDelta");
OD_TAG(KeyVk, 0x35, "KeyVk");
OD_TAG(Special, 0x36, "Special");
OD_TAG(Clipboard, 0x37, "Clipboard");
OD_TAG(SetMode, 0x38, "SetMode");
OD_TAG(SetMonitor, 0x39, "SetMonitor");
OD_TAG(SetResolution, 0x3A, "SetResolution");
OD_TAG(Resolutions, 0x3B, "Resolutions");
OD_TAG(Ping, 0x40, "Ping");
OD_TAG(Pong, 0x41, "Pong");
OD_TAG(FileOffer, 0x50, "FileOffer");
OD_TAG(FileChunk, 0x51, "FileChunk");
OD_TAG(FileEnd, 0x52, "FileEnd");
OD_TAG(FileAck, 0x53, "FileAck");
OD_TAG(P2pOffer, 0x60, "P2pOffer");
OD_TAG(P2pState, 0x61, "P2pState");
OD_TAG(NeedKeyframe, 0x62, "NeedKeyframe");
OD_TAG(Refresh, 0x63, "Refresh");
OD_TAG(Audio, 0x70, "Audio");
OD_TAG(AiHello, 0x80, "AiHello");
OD_TAG(AiReq, 0x81, "AiReq");
OD_TAG(AiRes, 0x82, "AiRes");
OD_TAG(AiState, 0x83, "AiState");
OD_TAG(Indicator, 0x90, "Indicator");
OD_TAG(Still, 0x91, "Still");
#undef OD_TAG

// The range spans 0x91 - 0x20 + 1 = 114 values, many of them unassigned. A new tag outside it
// needs these limits widened, or decode refuses it.
constexpr uint8_t kFirstTag = 0x20, kLastTag = 0x91;

// Shortest input, tag included, accepted for each tag; 0 marks an unknown tag.
constexpr std::array<uint8_t, kLastTag - kFirstTag + 1> kMinLength = [] {
  // Entries start at zero, so a tag left out below is refused by decode even when decode_body has
  // a case for it.
  std::array<uint8_t, kLastTag - kFirstTag + 1> t{};
  // Each length is the tag plus the fixed fields, with variable parts empty: FileChunk has 1 + 4
  // (id) + 8 (off) + 4 (data length) = 17. An index outside the table would stop the build, since
  // the lambda runs at compile time.
  auto set = [&](uint8_t tag, uint8_t len) { t[tag - kFirstTag] = len; };
  set(0x20, 9), set(0x21, 13), set(0x22, 13), set(0x23, 10), set(0x24, 6), set(0x25, 14), set(0x26, 2);
  set(0x27, 13), set(0x28, 13);
  set(0x30, 9), set(0x31, 3), set(0x32, 5), set(0x33, 7), set(0x34, 9), set(0x35, 5), set(0x36, 2);
  set(0x37, 5), set(0x38, 2), set(0x39, 2), set(0x3A, 9), set(0x3B, 5);
  set(0x40, 9), set(0x41, 9);
  set(0x50, 17), set(0x51, 17), set(0x52, 10), set(0x53, 13);
  set(0x60, 13), set(0x61, 6), set(0x62, 1), set(0x63, 1);
  set(0x70, 9);
  set(0x80, 3), set(0x81, 9), set(0x82, 9), set(0x83, 6);
  set(0x90, 2), set(0x91, 2);
  return t;
}();

// ---- encoding ------------------------------------------------------------

constexpr size_t kInitialCapacity = 32;

class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(std::max(reserve, kInitialCapacity)); }
  void u8(uint8_t v) { out_.push_back(v); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(uint16_t v) { le(v); }
  void u32(uint32_t v) { le(v); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) { le(v); }
  void count(size_t n) { u32(static_cast<uint32_t>(n)); }
  // Length-prefixed; callers pass the already cut length.
  void bytes(const void* p, size_t n) {
    count(n);
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // A bound cuts silently: the written length is that of the cut data, so the receiver sees a
  // complete but shorter field.
  void bytes(const Bytes& b, size_t bound = SIZE_MAX) { bytes(b.data(), std::min(b.size(), bound)); }
  // Cuts at a byte count, possibly inside a UTF-8 character; Reader::text on the other side then
  // turns the broken tail into a replacement character.
  void text(const std::string& s, size_t bound) { bytes(s.data(), std::min(s.size(), bound)); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  // Shifting instead of copying memory puts the lowest byte first on any host: 0x0102 is written
  // as 02 01. Signed values arrive here already cast to unsigned.
  template <class T> void le(T v) {
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  std::vector<uint8_t> out_;
};

// Clipboard is the one text cut back to a character boundary.
size_t clipboard_cut(const std::string& s) {
  // s[n] is the first byte dropped. While it is a continuation byte (10xxxxxx), the cut would
  // split a character, so n moves back to that character's lead byte. If the limit falls after the
  // second byte of a three-byte character, n moves back by two and the whole character goes. Uncut
  // text skips the loop because n equals the size.
  size_t n = std::min(s.size(), kMaxClipboardBytes);
  while (n > 0 && n < s.size() && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t tiles_size(const std::vector<Tile>& tiles) {
  // Tag, width, height and tile count make 13 bytes; each tile adds four 32-bit fields and a
  // length, 20 bytes, plus its picture. Two tiles of 100 and 50 bytes give 13 + 40 + 150 = 203.
  size_t n = 1 + 4 + 4 + 4;
  for (const Tile& t : tiles) n += 20 + t.jpeg.size();
  return n;
}

// Full encoded size for the variants that reserve once; 0 for the rest.
struct SizeOf {
  // These sums have to follow Encoder's layout, including its cuts; a wrong one costs memory or a
  // reallocation but leaves the output correct.
  size_t operator()(const Frame& m) const { return 13 + m.jpeg.size(); }
  size_t operator()(const Video& m) const { return 14 + m.data.size(); }
  size_t operator()(const Tiles& m) const { return tiles_size(m.tiles); }
  size_t operator()(const Refine& m) const { return tiles_size(m.tiles); }
  size_t operator()(const Damage& m) const { return 13 + 8 * std::min(m.rects.size(), kMaxDamageRects); }
  size_t operator()(const Clipboard& m) const { return 5 + clipboard_cut(m.text); }
  size_t operator()(const FileChunk& m) const { return 17 + std::min(m.data.size(), kMaxChunkBytes); }
  size_t operator()(const Audio& m) const { return 9 + std::min(m.data.size(), kMaxAudioBytes); }
  size_t operator()(const AiReq& m) const { return 9 + std::min(m.body.size(), kMaxAiBodyBytes); }
  size_t operator()(const AiRes& m) const { return 9 + std::min(m.body.size(), kMaxAiBodyBytes); }
  // Overload resolution prefers the non-template overloads above, so this takes only the types not
  // listed; a new large message lands here unnoticed until it gets its own line.
  size_t operator()(const auto&) const { return 0; }
};

void put_tiles(Writer& w, uint32_t width, uint32_t height, const std::vector<Tile>& tiles) {
  w.u32(width), w.u32(height);
  w.count(tiles.size());  // written whole, even past the decoder's bound
  for (const Tile& t : tiles) {
    w.u32(t.x), w.u32(t.y), w.u32(t.w), w.u32(t.h);
    w.bytes(t.jpeg);
  }
}

// Writes the body for the type the variant holds; encode has already written the tag. The comma
// operator runs its operands left to right, so the order within a line is the order on the wire.
struct Encoder {
  Writer& w;
  void operator()(const ScreenInfo& m) { w.u32(m.width), w.u32(m.height); }
  void operator()(const Frame& m) { w.u32(m.width), w.u32(m.height), w.bytes(m.jpeg); }
  void operator()(const Tiles& m) { put_tiles(w, m.width, m.height, m.tiles); }
  void operator()(const Refine& m) { put_tiles(w, m.width, m.height, m.tiles); }
  void operator()(const Cursor& m) { w.i32(m.x), w.i32(m.y), w.flag(m.visible); }
  void operator()(const Monitors& m) {
    w.u8(m.active);
    // The count is cut before it is written; a count of the full list would make the decoder look
    // for entries that never come.
    size_t n = std::min(m.list.size(), kMaxMonitors);
    w.count(n);
    for (size_t i = 0; i < n; ++i) {
      const MonitorInfo& e = m.list[i];
      w.text(e.name, kMaxNameBytes), w.u32(e.w), w.u32(e.h), w.flag(e.primary);
    }
  }
  void operator()(const Video& m) { w.u32(m.width), w.u32(m.height), w.flag(m.key), w.bytes(m.data); }
  // Bit 0 stands for h264 and bit 1 for layer, giving 0, 1 or 3. A layer without h264 is sent as
  // 0, so it does not survive the round trip.
  void operator()(const Caps& m) { w.u8(m.h264 ? (m.layer ? 3 : 1) : 0); }
  void operator()(const Damage& m) {
    w.u32(m.width), w.u32(m.height);
    size_t n = std::min(m.rects.size(), kMaxDamageRects);
    w.count(n);
    for (size_t i = 0; i < n; ++i) {
      const DamageRect& r = m.rects[i];
      w.u16(r.x), w.u16(r.y), w.u16(r.w), w.u16(r.h);
    }
  }
  void operator()(const MouseMove& m) { w.i32(m.x), w.i32(m.y); }
  void operator()(const MouseButton& m) { w.u8(m.button), w.flag(m.down); }
  void operator()(const Wheel& m) { w.i32(m.lines); }
  void operator()(const Key& m) { w.u32(m.code), w.flag(m.named), w.flag(m.down); }
  void operator()(const MouseDelta& m) { w.i32(m.dx), w.i32(m.dy); }
  void operator()(const KeyVk& m) { w.u16(m.vk), w.flag(m.ext), w.flag(m.down); }
  void operator()(const Special& m) { w.u8(m.code); }
  void operator()(const Clipboard& m) { w.bytes(m.text.data(), clipboard_cut(m.text)); }
  void operator()(const SetMode& m) { w.u8(m.mode); }
  void operator()(const SetMonitor& m) { w.u8(m.index); }
  void operator()(const SetResolution& m) { w.u32(m.width), w.u32(m.height); }
  void operator()(const Resolutions& m) {
    size_t n = std::min(m.list.size(), kMaxResolutions);
    w.count(n);
    for (size_t i = 0; i < n; ++i) w.u32(m.list[i].first), w.u32(m.list[i].second);
  }
  void operator()(const Ping& m) { w.u64(m.ts); }
  void operator()(const Pong& m) { w.u64(m.ts); }
  void operator()(const FileOffer& m) { w.u32(m.id), w.u64(m.size), w.text(m.name, kMaxNameBytes); }
  void operator()(const FileChunk& m) { w.u32(m.id), w.u64(m.off), w.bytes(m.data, kMaxChunkBytes); }
  void operator()(const FileEnd& m) { w.u32(m.id), w.flag(m.ok), w.text(m.msg, kMaxNameBytes); }
  void operator()(const FileAck& m) { w.u32(m.id), w.u64(m.got); }
  void operator()(const P2pOffer& m) {
    w.u64(m.token);
    size_t n = std::min(m.addrs.size(), kMaxAddrs);
    w.count(n);
    for (size_t i = 0; i < n; ++i) w.text(m.addrs[i], kMaxAddrBytes);
  }
  void operator()(const P2pState& m) { w.flag(m.direct), w.u32(m.rtt_ms); }
  void operator()(const NeedKeyframe&) {}
  void operator()(const Refresh&) {}
  void operator()(const Audio& m) { w.u32(m.seq), w.bytes(m.data, kMaxAudioBytes); }
  void operator()(const AiHello& m) { w.u16(m.version); }
  void operator()(const AiReq& m) { w.u32(m.id), w.text(m.body, kMaxAiBodyBytes); }
  void operator()(const AiRes& m) { w.u32(m.id), w.text(m.body, kMaxAiBodyBytes); }
  void operator()(const AiState& m) { w.flag(m.on), w.text(m.note, kMaxNameBytes); }
  void operator()(const Indicator& m) { w.flag(m.on); }
  void operator()(const Still& m) { w.flag(m.blocked); }
};

// ---- decoding ------------------------------------------------------------

// Every read is checked against the end; a failed read leaves the output alone.
class Reader {
 public:
  // Holds a view, not a copy, so the input has to outlive the reader. pos_ must never pass the
  // end, because left() subtracts unsigned values.
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool u8(uint8_t& v) { return le(v); }
  bool u16(uint16_t& v) { return le(v); }
  bool u32(uint32_t& v) { return le(v); }
  bool u64(uint64_t& v) { return le(v); }
  bool i32(int32_t& v) {
    uint32_t u;
    if (!le(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool flag(bool& v) {
    uint8_t b;
    if (!le(b)) return false;
    v = b != 0;
    return true;
  }
  // Only the lowest bit counts here, unlike in flag: a byte of 2 is false here and true there.
  bool bit0(bool& v) {
    uint8_t b;
    if (!le(b)) return false;
    v = (b & 1) != 0;
    return true;
  }
  // Stores n even when it is above the bound, so callers must test the result before using it.
  bool count(uint32_t& n, size_t bound) { return u32(n) && n <= bound; }
  std::optional<std::span<const uint8_t>> raw(size_t bound) {
    uint32_t n;
    // The length is checked against the bytes left before subspan, whose arguments must lie inside
    // the span. A refusal leaves pos_ just past the length prefix, so reading cannot sensibly go
    // on after a failure; decode_body gives up on the whole message.
    if (!u32(n) || n > bound || n > left()) return std::nullopt;
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool bytes(Bytes& out, size_t bound = SIZE_MAX) {
    auto s = raw(bound);
    if (!s) return false;
    out.assign(s->begin(), s->end());
    return true;
  }
  bool text(std::string& out, size_t bound) {
    auto s = raw(bound);
    if (!s) return false;
    // The bound applies to the bytes on the wire; the stored text can be longer, as one stray byte
    // becomes a three-byte replacement character.
    out = utf8_lossy(*s);
    return true;
  }
  size_t left() const { return in_.size() - pos_; }
  // Unchecked: the caller must know that n bytes are left. decode passes 1 after testing the
  // length.
  void skip(size_t n) { pos_ += n; }

 private:
  template <class T> bool le(T& v) {
    if (left() < sizeof(T)) return false;
    T r = 0;
    // Widening to T before the shift matters for 64-bit values, where shifting an int by 32 or
    // more would be undefined. The bytes 34 12 give 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<T>(in_[pos_ + i]) << (8 * i));
    v = r;
    pos_ += sizeof(T);
    return true;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

constexpr size_t kTileReserve = 256;

bool get_tiles(Reader& r, uint32_t& width, uint32_t& height, std::vector<Tile>& tiles) {
  uint32_t n;
  if (!r.u32(width) || !r.u32(height) || !r.count(n, kMaxTiles)) return false;
  // The count comes from the input before any tile has been seen, so the first reservation stops
  // at 256 tiles; the vector grows past that only as tiles really arrive.
  tiles.reserve(std::min<size_t>(n, kTileReserve));
  for (uint32_t i = 0; i < n; ++i) {
    Tile t;
    if (!r.u32(t.x) || !r.u32(t.y) || !r.u32(t.w) || !r.u32(t.h) || !r.bytes(t.jpeg)) return false;
    tiles.push_back(std::move(t));
  }
  return true;
}

// Callers pass the reads and std::move(m) in one call, where the evaluation order of arguments is
// unspecified. That works because T&& only binds a reference: m is moved in the return below,
// after the reads have filled it. Taking m by value could move it away before it is filled.
template <class T> std::optional<Msg> done(bool ok, T&& m) {
  if (!ok) return std::nullopt;
  return Msg{std::forward<T>(m)};
}

// Reads one body, with the reader already past the tag. The && chains stop at the first failed
// read, and a failure discards the whole message. Bytes left over after the last field are not
// looked at, so a longer message with a valid start is accepted.
std::optional<Msg> decode_body(uint8_t tag, Reader& r) {
  switch (tag) {
    case 0x20: {
      ScreenInfo m;
      return done(r.u32(m.width) && r.u32(m.height), std::move(m));
    }
    case 0x21: {
      Frame m;
      return done(r.u32(m.width) && r.u32(m.height) && r.bytes(m.jpeg), std::move(m));
    }
    case 0x22: {
      Tiles m;
      return done(get_tiles(r, m.width, m.height, m.tiles), std::move(m));
    }
    case 0x23: {
      Cursor m;
      return done(r.i32(m.x) && r.i32(m.y) && r.flag(m.visible), std::move(m));
    }
    case 0x24: {
      Monitors m;
      uint32_t n;
      if (!r.u8(m.active) || !r.count(n, kMaxMonitors)) return std::nullopt;
      m.list.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        MonitorInfo e;
        if (!r.text(e.name, kMaxNameBytes) || !r.u32(e.w) || !r.u32(e.h) || !r.flag(e.primary)) return std::nullopt;
        m.list.push_back(std::move(e));
      }
      return m;
    }
    case 0x25: {
      Video m;
      return done(r.u32(m.width) && r.u32(m.height) && r.flag(m.key) && r.bytes(m.data, kMaxVideoBytes),
                  std::move(m));
    }
    case 0x26: {
      uint8_t b;
      if (!r.u8(b)) return std::nullopt;
      return Caps{.h264 = b != 0, .layer = (b & 2) != 0};
    }
    case 0x27: {
      Refine m;
      return done(get_tiles(r, m.width, m.height, m.tiles), std::move(m));
    }
    case 0x28: {
      Damage m;
      uint32_t n;
      if (!r.u32(m.width) || !r.u32(m.height) || !r.count(n, kMaxDamageRects)) return std::nullopt;
      // Checks the room for all rectangles at once, which is why the reads below can ignore their
      // results. With n = 3 and 23 bytes left, 23 / 8 = 2 is below 3, and the message is refused
      // before the list is allocated.
      if (r.left() / 8 < n) return std::nullopt;
      m.rects.resize(n);
      for (DamageRect& d : m.rects) r.u16(d.x), r.u16(d.y), r.u16(d.w), r.u16(d.h);
      return m;
    }
    case 0x30: {
      MouseMove m;
      return done(r.i32(m.x) && r.i32(m.y), m);
    }
    case 0x31: {
      MouseButton m;
      return done(r.u8(m.button) && r.flag(m.down), m);
    }
    case 0x32: {
      Wheel m;
      return done(r.i32(m.lines), m);
    }
    case 0x33: {
      Key m;
      return done(r.u32(m.code) && r.flag(m.named) && r.flag(m.down), m);
    }
    case 0x34: {
      MouseDelta m;
      return done(r.i32(m.dx) && r.i32(m.dy), m);
    }
    case 0x35: {
      KeyVk m;
      return done(r.u16(m.vk) && r.flag(m.ext) && r.flag(m.down), m);
    }
    case 0x36: {
      Special m;
      return done(r.u8(m.code), m);
    }
    case 0x37: {
      Clipboard m;
      return done(r.text(m.text, kMaxClipboardBytes), std::move(m));
    }
    case 0x38: {
      SetMode m;
      return done(r.u8(m.mode), m);
    }
    case 0x39: {
      SetMonitor m;
      return done(r.u8(m.index), m);
    }
    case 0x3A: {
      SetResolution m;
      return done(r.u32(m.width) && r.u32(m.height), m);
    }
    case 0x3B: {
      Resolutions m;
      uint32_t n;
      // An entry takes 8 bytes, two 32-bit numbers, so this test covers the reads in the loop
      // below.
      if (!r.count(n, kMaxResolutions) || r.left() / 8 < n) return std::nullopt;
      m.list.resize(n);
      for (auto& [w, h] : m.list) r.u32(w), r.u32(h);
      return m;
    }
    case 0x40: {
      Ping m;
      return done(r.u64(m.ts), m);
    }
    case 0x41: {
      Pong m;
      return done(r.u64(m.ts), m);
    }
    case 0x50: {
      FileOffer m;
      return done(r.u32(m.id) && r.u64(m.size) && r.text(m.name, kMaxNameBytes), std::move(m));
    }
    case 0x51: {
      FileChunk m;
      return done(r.u32(m.id) && r.u64(m.off) && r.bytes(m.data, kMaxChunkBytes), std::move(m));
    }
    case 0x52: {
      FileEnd m;
      return done(r.u32(m.id) && r.flag(m.ok) && r.text(m.msg, kMaxNameBytes), std::move(m));
    }
    case 0x53: {
      FileAck m;
      return done(r.u32(m.id) && r.u64(m.got), m);
    }
    case 0x60: {
      P2pOffer m;
      uint32_t n;
      if (!r.u64(m.token) || !r.count(n, kMaxAddrs)) return std::nullopt;
      m.addrs.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        std::string a;
        if (!r.text(a, kMaxAddrBytes)) return std::nullopt;
        m.addrs.push_back(std::move(a));
      }
      return m;
    }
    case 0x61: {
      P2pState m;
      return done(r.flag(m.direct) && r.u32(m.rtt_ms), m);
    }
    case 0x62:
      return NeedKeyframe{};
    case 0x63:
      return Refresh{};
    case 0x70: {
      Audio m;
      return done(r.u32(m.seq) && r.bytes(m.data, kMaxAudioBytes), std::move(m));
    }
    case 0x80: {
      AiHello m;
      return done(r.u16(m.version), m);
    }
    case 0x81: {
      AiReq m;
      return done(r.u32(m.id) && r.text(m.body, kMaxAiBodyBytes), std::move(m));
    }
    case 0x82: {
      AiRes m;
      return done(r.u32(m.id) && r.text(m.body, kMaxAiBodyBytes), std::move(m));
    }
    case 0x83: {
      AiState m;
      return done(r.flag(m.on) && r.text(m.note, kMaxNameBytes), std::move(m));
    }
    case 0x90: {
      Indicator m;
      return done(r.bit0(m.on), m);
    }
    case 0x91: {
      Still m;
      return done(r.bit0(m.blocked), m);
    }
    // decode has already refused tags with no entry in kMinLength, so this is reached only if a
    // tag has a length there but no case here.
    default:
      return std::nullopt;
  }
}

// ---- rendering -----------------------------------------------------------

constexpr size_t kDescribeTextCap = 200;

// Builds text such as "Ping { ts: 5 }". The adders return the object so that calls chain, even on
// the temporary from line(), which lives until the end of the full expression; done ends the chain
// with a string of its own.
class Line {
 public:
  explicit Line(std::string_view name) : s_(name) { s_ += " {"; }
  Line& num(std::string_view k, uint64_t v) { return field(k, std::to_string(v)); }
  Line& snum(std::string_view k, int64_t v) { return field(k, std::to_string(v)); }
  Line& flag(std::string_view k, bool v) { return field(k, v ? "true" : "false"); }
  Line& size(std::string_view k, size_t n) { return field(k, "<" + std::to_string(n) + " bytes>"); }
  Line& text(std::string_view k, const std::string& v) { return field(k, quote(v)); }
  Line& raw(std::string_view k, const std::string& v) { return field(k, v); }
  std::string done() {
    // Without fields the result is "Refresh {}"; otherwise a space comes before the brace. The
    // string is moved out, so done can be called only once per line.
    s_ += first_ ? "}" : " }";
    return std::move(s_);
  }

  static std::string quote(const std::string& v) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string q = "\"";
    size_t n = std::min(v.size(), kDescribeTextCap);
    while (n > 0 && n < v.size() && (static_cast<uint8_t>(v[n]) & 0xC0) == 0x80) --n;  // whole characters only
    for (size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(v[i]);
      if (c == '"' || c == '\\') {
        q += '\\', q += char(c);
      } else if (c < 0x20 || c == 0x7F) {
        // Control bytes become two hex digits, high half first: a line feed turns into \x0a, which
        // keeps the description on one line.
        q += "\\x", q += kHex[c >> 4], q += kHex[c & 15];
      } else {
        q += char(c);
      }
    }
    q += '"';
    // The number is the full size before the cut, not the size of the missing part.
    if (n < v.size()) q += "… (" + std::to_string(v.size()) + " bytes)";
    return q;
  }

 private:
  Line& field(std::string_view k, const std::string& v) {
    s_ += first_ ? " " : ", ";
    first_ = false;
    s_ += k, s_ += ": ", s_ += v;
    return *this;
  }
  std::string s_;
  bool first_ = true;
};

std::string tiles_text(const std::vector<Tile>& tiles) {
  size_t total = 0;
  for (const Tile& t : tiles) total += t.jpeg.size();
  return "[" + std::to_string(tiles.size()) + " tiles, " + std::to_string(total) + " bytes]";
}

template <class T> Line line() { return Line(TagOf<T>::name); }

// Pictures, video, audio and file data appear as byte counts, which keeps the text short; free
// text shown here goes through Line::quote and its cap of 200 source bytes.
struct Describer {
  std::string operator()(const ScreenInfo& m) { return line<ScreenInfo>().num("width", m.width).num("height", m.height).done(); }
  std::string operator()(const Frame& m) {
    return line<Frame>().num("width", m.width).num("height", m.height).size("jpeg", m.jpeg.size()).done();
  }
  std::string operator()(const Tiles& m) {
    return line<Tiles>().num("width", m.width).num("height", m.height).raw("tiles", tiles_text(m.tiles)).done();
  }
  std::string operator()(const Refine& m) {
    return line<Refine>().num("width", m.width).num("height", m.height).raw("tiles", tiles_text(m.tiles)).done();
  }
  std::string operator()(const Cursor& m) { return line<Cursor>().snum("x", m.x).snum("y", m.y).flag("visible", m.visible).done(); }
  std::string operator()(const Monitors& m) {
    std::string list = "[";
    for (size_t i = 0; i < m.list.size(); ++i) {
      const MonitorInfo& e = m.list[i];
      if (i) list += ", ";
      list += Line("MonitorInfo").text("name", e.name).num("w", e.w).num("h", e.h).flag("primary", e.primary).done();
    }
    list += "]";
    return line<Monitors>().num("active", m.active).raw("list", list).done();
  }
  std::string operator()(const Video& m) {
    return line<Video>().num("width", m.width).num("height", m.height).flag("key", m.key).size("data", m.data.size()).done();
  }
  std::string operator()(const Caps& m) { return line<Caps>().flag("h264", m.h264).flag("layer", m.layer).done(); }
  std::string operator()(const Damage& m) {
    std::string rects = "[";
    // At most 16 rectangles are listed. With 17, the sixteenth is followed by ", … 17 in all",
    // which is the total and not the rest.
    for (size_t i = 0; i < m.rects.size() && i < 16; ++i) {
      const DamageRect& r = m.rects[i];
      if (i) rects += ", ";
      rects += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
    }
    if (m.rects.size() > 16) rects += ", … " + std::to_string(m.rects.size()) + " in all";
    rects += "]";
    return line<Damage>().num("width", m.width).num("height", m.height).raw("rects", rects).done();
  }
  std::string operator()(const MouseMove& m) { return line<MouseMove>().snum("x", m.x).snum("y", m.y).done(); }
  std::string operator()(const MouseButton& m) { return line<MouseButton>().num("button", m.button).flag("down", m.down).done(); }
  std::string operator()(const Wheel& m) { return line<Wheel>().snum("lines", m.lines).done(); }
  std::string operator()(const Key& m) {
    return line<Key>().num("code", m.code).flag("named", m.named).flag("down", m.down).done();
  }
  std::string operator()(const MouseDelta& m) { return line<MouseDelta>().snum("dx", m.dx).snum("dy", m.dy).done(); }
  std::string operator()(const KeyVk& m) { return line<KeyVk>().num("vk", m.vk).flag("ext", m.ext).flag("down", m.down).done(); }
  std::string operator()(const Special& m) { return line<Special>().num("code", m.code).done(); }
  // Gives only the size, so copied text does not appear in the description.
  std::string operator()(const Clipboard& m) { return line<Clipboard>().size("text", m.text.size()).done(); }
  std::string operator()(const SetMode& m) { return line<SetMode>().num("mode", m.mode).done(); }
  std::string operator()(const SetMonitor& m) { return line<SetMonitor>().num("index", m.index).done(); }
  std::string operator()(const SetResolution& m) {
    return line<SetResolution>().num("width", m.width).num("height", m.height).done();
  }
  std::string operator()(const Resolutions& m) {
    std::string list = "[";
    for (size_t i = 0; i < m.list.size(); ++i) {
      if (i) list += ", ";
      list += std::to_string(m.list[i].first) + "x" + std::to_string(m.list[i].second);
    }
    list += "]";
    return line<Resolutions>().raw("list", list).done();
  }
  std::string operator()(const Ping& m) { return line<Ping>().num("ts", m.ts).done(); }
  std::string operator()(const Pong& m) { return line<Pong>().num("ts", m.ts).done(); }
  std::string operator()(const FileOffer& m) {
    return line<FileOffer>().num("id", m.id).text("name", m.name).num("size", m.size).done();
  }
  std::string operator()(const FileChunk& m) {
    return line<FileChunk>().num("id", m.id).num("off", m.off).size("data", m.data.size()).done();
  }
  std::string operator()(const FileEnd& m) { return line<FileEnd>().num("id", m.id).flag("ok", m.ok).text("msg", m.msg).done(); }
  std::string operator()(const FileAck& m) { return line<FileAck>().num("id", m.id).num("got", m.got).done(); }
  std::string operator()(const P2pOffer& m) {
    std::string list = "[";
    for (size_t i = 0; i < m.addrs.size(); ++i) list += (i ? ", " : "") + Line::quote(m.addrs[i]);
    list += "]";
    return line<P2pOffer>().num("token", m.token).raw("addrs", list).done();
  }
  std::string operator()(const P2pState& m) { return line<P2pState>().flag("direct", m.direct).num("rtt_ms", m.rtt_ms).done(); }
  std::string operator()(const NeedKeyframe&) { return line<NeedKeyframe>().done(); }
  std::string operator()(const Refresh&) { return line<Refresh>().done(); }
  std::string operator()(const Audio& m) { return line<Audio>().num("seq", m.seq).size("data", m.data.size()).done(); }
  std::string operator()(const AiHello& m) { return line<AiHello>().num("version", m.version).done(); }
  std::string operator()(const AiReq& m) { return line<AiReq>().num("id", m.id).text("body", m.body).done(); }
  std::string operator()(const AiRes& m) { return line<AiRes>().num("id", m.id).text("body", m.body).done(); }
  std::string operator()(const AiState& m) { return line<AiState>().flag("on", m.on).text("note", m.note).done(); }
  std::string operator()(const Indicator& m) { return line<Indicator>().flag("on", m.on).done(); }
  std::string operator()(const Still& m) { return line<Still>().flag("blocked", m.blocked).done(); }
};

}  // namespace

std::vector<uint8_t> encode(const Msg& m) {
  Writer w(std::visit(SizeOf{}, m));
  w.u8(tag_of(m));
  std::visit(Encoder{w}, m);
  return w.take();
}

std::optional<Msg> decode(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  uint8_t tag = in[0];
  // The range test has to come before the table lookup, because the index is tag - kFirstTag: 0x25
  // gives index 5 and a shortest length of 14.
  if (tag < kFirstTag || tag > kLastTag) return std::nullopt;
  size_t min = kMinLength[tag - kFirstTag];
  // Lengths inside the body still need the reader's checks: a 13-byte Frame whose jpeg length says
  // 100 passes this line and fails in Reader::raw.
  if (min == 0 || in.size() < min) return std::nullopt;
  Reader r(in);
  r.skip(1);
  return decode_body(tag, r);
}

uint8_t tag_of(const Msg& m) {
  return std::visit([](const auto& v) { return TagOf<std::decay_t<decltype(v)>>::tag; }, m);
}

std::string_view name_of(const Msg& m) {
  return std::visit([](const auto& v) { return TagOf<std::decay_t<decltype(v)>>::name; }, m);
}

std::string describe(const Msg& m) { return std::visit(Describer{}, m); }

// Copies well-formed text unchanged and puts U+FFFD in place of malformed parts, so the result is
// valid UTF-8 for any input.
std::string utf8_lossy(std::span<const uint8_t> in) {
  const size_t n = in.size();
  std::string out;
  out.reserve(n);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < n) {
    // Copy runs of ASCII at once.
    size_t j = i;
    while (j < n && in[j] < 0x80) ++j;
    out.append(reinterpret_cast<const char*>(in.data() + i), j - i);
    i = j;
    if (i == n) break;
    uint8_t c = in[i];
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // Two-byte leads start at C2, because C0 and C1 could only encode values that fit in one byte.
    // A continuation byte in this place falls to the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0, a second byte below A0 would be an overlong form of a value that fits in two
      // bytes; the limit after F0 below has the same reason.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix of a sequence becomes one replacement character.
    size_t k = 1;
    // k counts the bytes accepted so far, and the loop also stops where the input ends. The
    // narrowed range applies to the second byte alone.
    for (; k < len && i + k < n; ++k) {
      uint8_t b = in[i + k];
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
    } else {
      out += kReplacement;
    }
    // k is at least 1, so the outer loop moves on, and a byte that did not fit is read afresh. For
    // E2 82 41, k stops at 2: one replacement, then 41 is copied as "A". For ED A0 80, k stops at
    // 1 and two stray bytes follow, giving three replacements.
    i += k;
  }
  return out;
}

}  // namespace proto
