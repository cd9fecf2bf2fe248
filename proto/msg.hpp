// Session messages: the tagged union that travels between viewer and host once the
// handshake has run. Plain records only, below the codecs and the transport that both
// build on them; the wire form is in net/codec.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace proto {

using Bytes = std::vector<uint8_t>;

// Defines the messages as plain aggregates whose default value is zero, false or empty and which
// compare field by field. Tile, DamageRect and MonitorInfo are not messages themselves but
// elements of the lists inside some. A Msg holds one message at a time, and a default-constructed
// one is a ScreenInfo of 0 x 0. Two Msg values are equal when they hold the same type with equal
// fields. Brace initialisation goes by position, so reordering fields changes what existing
// initialisers mean.
struct Tile {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  Bytes jpeg;
  bool operator==(const Tile&) const = default;
};

// The fields are 16 bits wide, unlike those of Tile, so nothing beyond 65535 fits; a larger value
// converted to them wraps, 65536 becoming 0.
struct DamageRect {
  uint16_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DamageRect&) const = default;
};

struct MonitorInfo {
  std::string name;
  uint32_t w = 0, h = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// Gives each message its comparison; one without it would stop two Msg values from being compared
// at all. Undefined again after the list, so the macro does not reach including files.
#define OD_MSG_EQ(T) bool operator==(const T&) const = default
struct ScreenInfo { uint32_t width = 0, height = 0; OD_MSG_EQ(ScreenInfo); };
struct Frame { uint32_t width = 0, height = 0; Bytes jpeg; OD_MSG_EQ(Frame); };
struct Video { uint32_t width = 0, height = 0; bool key = false; Bytes data; OD_MSG_EQ(Video); };
struct Caps { bool h264 = false, layer = false; OD_MSG_EQ(Caps); };
struct Tiles { uint32_t width = 0, height = 0; std::vector<Tile> tiles; OD_MSG_EQ(Tiles); };
// Has the same fields as Tiles but is a type of its own, since the variant is queried by type.
struct Refine { uint32_t width = 0, height = 0; std::vector<Tile> tiles; OD_MSG_EQ(Refine); };
struct Damage { uint32_t width = 0, height = 0; std::vector<DamageRect> rects; OD_MSG_EQ(Damage); };
struct Cursor { int32_t x = 0, y = 0; bool visible = false; OD_MSG_EQ(Cursor); };
struct MouseMove { int32_t x = 0, y = 0; OD_MSG_EQ(MouseMove); };
struct MouseDelta { int32_t dx = 0, dy = 0; OD_MSG_EQ(MouseDelta); };
struct MouseButton { uint8_t button = 0; bool down = false; OD_MSG_EQ(MouseButton); };
struct Wheel { int32_t lines = 0; OD_MSG_EQ(Wheel); };
struct Key { uint32_t code = 0; bool named = false, down = false; OD_MSG_EQ(Key); };
struct KeyVk { uint16_t vk = 0; bool ext = false, down = false; OD_MSG_EQ(KeyVk); };
struct Special { uint8_t code = 0; OD_MSG_EQ(Special); };
struct Clipboard { std::string text; OD_MSG_EQ(Clipboard); };
struct SetMode { uint8_t mode = 0; OD_MSG_EQ(SetMode); };
// active is 8 bits wide, like the index of SetMonitor, so neither can number more than 256
// entries; it is 0 for an empty list too.
struct Monitors { uint8_t active = 0; std::vector<MonitorInfo> list; OD_MSG_EQ(Monitors); };
struct SetMonitor { uint8_t index = 0; OD_MSG_EQ(SetMonitor); };
struct SetResolution { uint32_t width = 0, height = 0; OD_MSG_EQ(SetResolution); };
struct Resolutions { std::vector<std::pair<uint32_t, uint32_t>> list; OD_MSG_EQ(Resolutions); };
// The four file records carry the same 32-bit id, so those of different transfers can be mixed;
// size, off and got are 64-bit, which lets them go past 4 GiB.
struct FileOffer { uint32_t id = 0; std::string name; uint64_t size = 0; OD_MSG_EQ(FileOffer); };
struct FileChunk { uint32_t id = 0; uint64_t off = 0; Bytes data; OD_MSG_EQ(FileChunk); };
struct FileEnd { uint32_t id = 0; bool ok = false; std::string msg; OD_MSG_EQ(FileEnd); };
struct FileAck { uint32_t id = 0; uint64_t got = 0; OD_MSG_EQ(FileAck); };
struct P2pOffer { uint64_t token = 0; std::vector<std::string> addrs; OD_MSG_EQ(P2pOffer); };
struct P2pState { bool direct = false; uint32_t rtt_ms = 0; OD_MSG_EQ(P2pState); };
struct Audio { uint32_t seq = 0; Bytes data; OD_MSG_EQ(Audio); };
struct NeedKeyframe { OD_MSG_EQ(NeedKeyframe); };
struct Refresh { OD_MSG_EQ(Refresh); };
struct Ping { uint64_t ts = 0; OD_MSG_EQ(Ping); };
struct Pong { uint64_t ts = 0; OD_MSG_EQ(Pong); };
struct AiHello { uint16_t version = 0; OD_MSG_EQ(AiHello); };
struct AiReq { uint32_t id = 0; std::string body; OD_MSG_EQ(AiReq); };
struct AiRes { uint32_t id = 0; std::string body; OD_MSG_EQ(AiRes); };
struct AiState { bool on = false; std::string note; OD_MSG_EQ(AiState); };
struct Indicator { bool on = false; OD_MSG_EQ(Indicator); };
struct Still { bool blocked = false; OD_MSG_EQ(Still); };
#undef OD_MSG_EQ

// In the declared order of the variants.
using Msg = std::variant<ScreenInfo, Frame, Video, Caps, Tiles, Refine, Damage, Cursor, MouseMove, MouseDelta,
                         MouseButton, Wheel, Key, KeyVk, Special, Clipboard, SetMode, Monitors, SetMonitor,
                         SetResolution, Resolutions, FileOffer, FileChunk, FileEnd, FileAck, P2pOffer, P2pState,
                         Audio, NeedKeyframe, Refresh, Ping, Pong, AiHello, AiReq, AiRes, AiState, Indicator, Still>;

// The mouse and keyboard messages.
inline bool is_pointer_or_key(const Msg& msg) {
  // A new input message has to be added here by hand, or it counts as something else; Special and
  // Clipboard give false.
  return std::holds_alternative<MouseMove>(msg) || std::holds_alternative<MouseDelta>(msg) ||
         std::holds_alternative<MouseButton>(msg) || std::holds_alternative<Wheel>(msg) ||
         std::holds_alternative<Key>(msg) || std::holds_alternative<KeyVk>(msg);
}

}  // namespace proto
