// STUN Binding (RFC 5389, IPv4) as the direct path's candidate search uses it.
// Answers come from the network: the parser checks every length before reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p {

using TransactionId = std::array<uint8_t, 12>;

struct Ipv4Address {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const Ipv4Address&) const = default;
};

// The 20-byte Binding Request without attributes.
std::vector<uint8_t> stun_binding_request(const TransactionId& id);

// Whether a datagram is the answer to the request with `id`: at least 20 bytes,
// Binding Success Response, same transaction id (length and cookie not checked).
bool stun_answer_matches(std::span<const uint8_t> datagram, const TransactionId& id);

// The first IPv4 XOR-MAPPED-ADDRESS or MAPPED-ADDRESS of a matching answer; none when there is none.
std::optional<Ipv4Address> stun_mapped_address(std::span<const uint8_t> answer);

// A Binding Success Response with one XOR-MAPPED-ADDRESS, as a server sends it.
std::vector<uint8_t> stun_binding_response(const TransactionId& id, const Ipv4Address& seen);

}  // namespace p2p
