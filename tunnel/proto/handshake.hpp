// The handshake on the gateway's TLS stream before multiplexing starts, and the
// port-list encoding that is also used for list updates inside the tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace proto {

// A byte stream the handshake runs on (TLS in the agent, plain sockets in tests).
struct Stream {
  virtual ~Stream() = default;
  // Fails on an end of stream before the buffer is full.
  virtual Status read_exact(std::span<uint8_t> out) = 0;
  virtual Status write_all(base::ByteView data) = 0;
  virtual Status flush() = 0;
  // Ends this side's sending direction; the peer sees an end of stream.
  virtual Status close_write() = 0;
};

}  // namespace proto

namespace ports {

inline constexpr std::size_t kMaxEntries = 512;

struct PortEntry {
  uint16_t port_id = 0;
  uint16_t target_port = 0;
  bool operator==(const PortEntry&) const = default;
};

Status validate(std::span<const PortEntry> list);
// Exactly count x 4 bytes, entries in wire order, validated.
Result<std::vector<PortEntry>> decode(uint16_t count, base::ByteView bytes);
// One count-prefixed list; a count over the limit is refused before any entry is read.
Result<std::vector<PortEntry>> read_list(proto::Stream& s);
// Count-prefixed wire form; the caller keeps the list within the limit.
base::Bytes encode(std::span<const PortEntry> list);

}  // namespace ports

namespace handshake {

inline constexpr uint8_t kAccepted = 0;
inline constexpr uint8_t kVersionUnsupported = 1;
inline constexpr uint8_t kDeviceDisabled = 2;

struct Outcome {
  uint16_t version = 0;
  std::optional<std::vector<ports::PortEntry>> ports;  // from version 2 on
};

// Agent side: hello, answer, and from version 2 on the port list.
Result<Outcome> client(proto::Stream& s, uint16_t min_version, uint16_t max_version);

// Gateway side.
struct Hello {
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};
std::array<uint8_t, 8> encode_hello(uint16_t min_version, uint16_t max_version);
Result<Hello> read_hello(proto::Stream& s);
std::array<uint8_t, 7> encode_answer(uint8_t status, uint16_t version);

}  // namespace handshake
