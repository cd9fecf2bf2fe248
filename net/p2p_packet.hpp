// Packets of the direct UDP path (the plaintext inside each sealed datagram).
// All numbers are big-endian. Packets arrive from the network and may be malformed:
// the parsers return none for anything that does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p {

using Bytes = std::vector<uint8_t>;

enum class PacketKind : uint8_t { Probe = 0, ProbeAnswer = 1, Chunk = 2, Nack = 3 };

inline constexpr size_t kChunkSize = 1200;
inline constexpr size_t kMaxNackIndices = 500;
inline constexpr uint32_t kMaxChunkCount = 4096;      // the receiver ignores pictures beyond this
inline constexpr uint32_t kMaxSendChunkCount = 65535;  // what a u16 count can say

Bytes probe_packet(PacketKind kind, uint64_t value);
// The value of a Probe or ProbeAnswer; missing trailing bytes count as zero.
uint64_t probe_value(std::span<const uint8_t> packet);

Bytes chunk_packet(uint32_t picture_id, uint16_t index, uint16_t count, std::span<const uint8_t> bytes);

struct ChunkView {
  uint32_t picture_id;
  uint16_t index;
  uint16_t count;
  std::span<const uint8_t> bytes;
};
// None when shorter than 9 bytes or the count is above kMaxChunkCount.
std::optional<ChunkView> parse_chunk(std::span<const uint8_t> packet);

// Kind 3, the id, n = min(size, 500) and the first n indices.
Bytes nack_packet(uint32_t picture_id, std::span<const uint16_t> indices);

struct Nack {
  uint32_t picture_id;
  std::vector<uint16_t> indices;  // empty: every chunk
};
// None unless longer than 6 bytes, n <= 500 and all n indices present.
std::optional<Nack> parse_nack(std::span<const uint8_t> packet);

// Number of chunks for a message of `length` bytes: ceil(length / 1200).
inline size_t chunk_count(size_t length) { return (length + kChunkSize - 1) / kChunkSize; }

// All Chunk packets of one picture message; none when it needs more than 65,535 chunks.
std::optional<std::vector<Bytes>> split_picture(uint32_t picture_id, std::span<const uint8_t> message);

}  // namespace p2p
