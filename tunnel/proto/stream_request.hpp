// The request a gateway writes at the start of every tunnel stream, and the
// agent's one-byte reply.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "tunnel/proto/handshake.hpp"

namespace stream {

namespace reply {
inline constexpr uint8_t Done = 0;
inline constexpr uint8_t PortNotActive = 1;
inline constexpr uint8_t ConnectFailed = 2;
inline constexpr uint8_t BadRequest = 3;
}  // namespace reply

namespace kind {
inline constexpr uint8_t Open = 1;
inline constexpr uint8_t Ping = 2;
inline constexpr uint8_t Ports = 3;
}  // namespace kind

struct Request {
  uint8_t kind = 0;
  uint16_t port_id = 0;                // Open
  std::vector<ports::PortEntry> list;  // Ports, validated
};

// A ping is answered here (2 + its payload, then the sending side closed); a bad
// request is answered with BadRequest. Read errors are returned without a reply.
Result<Request> read_request(proto::Stream& s);
Status reply_status(proto::Stream& s, uint8_t status);

}  // namespace stream
