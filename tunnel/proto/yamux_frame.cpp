/*
 * Converts frame headers between the Header struct and their 12 bytes on the wire. encode writes
 * whatever it is given, while decode rejects malformed headers, so that its caller can act on the
 * fields without checking them again.
 */
#include "tunnel/proto/yamux_frame.hpp"

#include <string>

namespace yamux {

namespace {
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
}  // namespace

std::array<uint8_t, kHeaderSize> encode(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = 0;
  b[1] = static_cast<uint8_t>(h.type);
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  put32(&b[4], h.stream_id);
  put32(&b[8], h.length);
  return b;
}

Result<Header> decode(base::ByteView b) {
  if (b.size() != kHeaderSize) return base::fail("yamux: header of " + std::to_string(b.size()) + " bytes");
  if (b[0] != 0) return base::fail("yamux: unsupported version " + std::to_string(b[0]));
  // Checked before the cast below, so that `h.type` names one of the four enumerators.
  if (b[1] > static_cast<uint8_t>(Type::GoAway)) return base::fail("yamux: unknown frame type " + std::to_string(b[1]));
  Header h{static_cast<Type>(b[1]), static_cast<uint16_t>(b[2] << 8 | b[3]), be32(&b[4]), be32(&b[8])};
  // Ping and GoAway concern the whole session and need stream id 0; Data and WindowUpdate need a
  // nonzero id.
  const bool session = h.type == Type::Ping || h.type == Type::GoAway;
  if (session && h.stream_id != 0) return base::fail("yamux: stream id " + std::to_string(h.stream_id) + " on a session frame");
  if (!session && h.stream_id == 0) return base::fail("yamux: stream frame on stream 0");
  if (h.type == Type::GoAway && h.length > 2) return base::fail("yamux: unknown go-away code " + std::to_string(h.length));
  return h;
}

}  // namespace yamux
