// yamux frame headers: 12 bytes, big-endian, in front of every frame.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace yamux {

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr uint16_t Syn = 1;
inline constexpr uint16_t Ack = 2;
inline constexpr uint16_t Fin = 4;
inline constexpr uint16_t Rst = 8;
}  // namespace flag

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  Type type = Type::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;  // payload bytes for Data; delta, ping value or reason otherwise
  bool operator==(const Header&) const = default;
};

std::array<uint8_t, kHeaderSize> encode(const Header& h);
// Checks version, type, go-away code and which frames may use stream 0.
Result<Header> decode(base::ByteView bytes);

}  // namespace yamux
