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

// Lets read_request run over bytes that arrive piecemeal: it replays what has
// arrived, says how many more bytes the next attempt needs, and keeps what the
// request wants written until the attempt that completes.
struct Replay final : proto::Stream {
  base::Bytes have;
  std::size_t pos = 0;
  std::size_t missing = 0;  // set when an attempt ran out of bytes
  base::Bytes written;
  bool closed = false;

  Status read_exact(std::span<uint8_t> out) override;
  Status write_all(base::ByteView data) override;
  Status flush() override { return base::ok(); }
  Status close_write() override;
  // Starts the next attempt over everything that arrived so far.
  void rewind();
};

}  // namespace stream
