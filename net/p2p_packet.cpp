/*
 * Builds and reads the packets of the direct path: a kind byte, then fixed-width big-endian
 * fields. split_picture cuts a message and wraps each piece with chunk_packet. get_be checks no
 * bounds, so each parser compares the length before it reads a field.
 */
#include "net/p2p_packet.hpp"

namespace p2p {
namespace {

void put_be(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t get_be(std::span<const uint8_t> p, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[off + i];
  return v;
}

}  // namespace

Bytes probe_packet(PacketKind kind, uint64_t value) {
  Bytes out{uint8_t(kind)};
  put_be(out, value, 8);
  return out;
}

// The kind byte is skipped unchecked, so the caller must already know the kind. A packet of just
// the kind byte gives 0.
uint64_t probe_value(std::span<const uint8_t> packet) {
  uint8_t v[8] = {};
  for (size_t i = 0; i < 8 && i + 1 < packet.size(); ++i) v[i] = packet[i + 1];
  return get_be(v, 0, 8);
}

Bytes chunk_packet(uint32_t picture_id, uint16_t index, uint16_t count, std::span<const uint8_t> bytes) {
  Bytes out;
  out.reserve(9 + bytes.size());
  out.push_back(uint8_t(PacketKind::Chunk));
  put_be(out, picture_id, 4);
  put_be(out, index, 2);
  put_be(out, count, 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<ChunkView> parse_chunk(std::span<const uint8_t> p) {
  if (p.size() < 9 || p[0] != uint8_t(PacketKind::Chunk)) return std::nullopt;
  // The view's bytes point into `p` and are valid only as long as that buffer.
  ChunkView c{uint32_t(get_be(p, 1, 4)), uint16_t(get_be(p, 5, 2)), uint16_t(get_be(p, 7, 2)), p.subspan(9)};
  if (c.count > kMaxChunkCount) return std::nullopt;
  return c;
}

Bytes nack_packet(uint32_t picture_id, std::span<const uint16_t> indices) {
  size_t n = std::min(indices.size(), kMaxNackIndices);
  Bytes out;
  out.reserve(7 + 2 * n);
  out.push_back(uint8_t(PacketKind::Nack));
  put_be(out, picture_id, 4);
  put_be(out, n, 2);
  for (size_t i = 0; i < n; ++i) put_be(out, indices[i], 2);
  return out;
}

std::optional<Nack> parse_nack(std::span<const uint8_t> p) {
  if (p.size() <= 6 || p[0] != uint8_t(PacketKind::Nack)) return std::nullopt;
  size_t n = get_be(p, 5, 2);
  // With n = 3 at least 13 bytes are needed; extra bytes after the last index are ignored.
  if (n > kMaxNackIndices || p.size() < 7 + 2 * n) return std::nullopt;
  Nack out{uint32_t(get_be(p, 1, 4)), {}};
  out.indices.reserve(n);
  for (size_t i = 0; i < n; ++i) out.indices.push_back(uint16_t(get_be(p, 7 + 2 * i, 2)));
  return out;
}

std::optional<std::vector<Bytes>> split_picture(uint32_t picture_id, std::span<const uint8_t> message) {
  size_t count = chunk_count(message.size());
  // This must come before the casts below, which would cut a larger count to 16 bits. A message of
  // 3000 bytes gives pieces of 1200, 1200 and 600; an empty one gives an empty list.
  if (count > kMaxSendChunkCount) return std::nullopt;
  std::vector<Bytes> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto piece = message.subspan(i * kChunkSize, std::min(kChunkSize, message.size() - i * kChunkSize));
    out.push_back(chunk_packet(picture_id, uint16_t(i), uint16_t(count), piece));
  }
  return out;
}

}  // namespace p2p
