// Wire form of the session messages: one tag byte, then the fields in order,
// little-endian, u32 lengths and counts. Both functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/msg.hpp"

namespace proto {

// Bounds: the encoder cuts to them, the decoder refuses anything beyond.
inline constexpr size_t kMaxTiles = 4096;          // not cut by the encoder
inline constexpr size_t kMaxVideoBytes = 8u << 20;  // not cut by the encoder
inline constexpr size_t kMaxDamageRects = 4096;
inline constexpr size_t kMaxMonitors = 32;
inline constexpr size_t kMaxNameBytes = 512;  // monitor names, file names, FileEnd msg, AiState note
inline constexpr size_t kMaxClipboardBytes = 256u << 10;
inline constexpr size_t kMaxResolutions = 64;
inline constexpr size_t kMaxChunkBytes = 512u << 10;
inline constexpr size_t kMaxAddrs = 8;
inline constexpr size_t kMaxAddrBytes = 64;
inline constexpr size_t kMaxAudioBytes = 4096;
inline constexpr size_t kMaxAiBodyBytes = 1u << 20;

// Never fails; over-long lists and texts are cut silently. Only a Tiles/Refine
// with more than kMaxTiles tiles or a Video above kMaxVideoBytes comes out in a
// form the decoder refuses, so senders keep those within bounds.
std::vector<uint8_t> encode(const Msg& m);

// Nothing for any input that is not one well-formed message; bytes after the
// last field are ignored. Texts are decoded leniently (bad UTF-8 -> U+FFFD).
// The result owns all its data.
std::optional<Msg> decode(std::span<const uint8_t> in);

// The wire tag of a message.
uint8_t tag_of(const Msg& m);
// "Frame", "MouseMove", ...
std::string_view name_of(const Msg& m);

// One-line rendering for logs: the variant's name and each field's name and value.
// Byte payloads appear as their length; clipboard text too, since it may hold secrets.
std::string describe(const Msg& m);

// Lenient UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> in);

}  // namespace proto
