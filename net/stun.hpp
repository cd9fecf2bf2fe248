// STUN Binding (RFC 5389, IPv4) as the direct path's candidate search uses it.
// Answers come from the network: the parser checks every length before reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The general message codec (RFC 5389 with the ICE attributes of RFC 8445), as the WebRTC
// stack's ICE agent uses it. Messages come from the network: every length is checked.
namespace stun {

enum : uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
  kBindingIndication = 0x0011,
};
enum : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct Message {
  uint16_t type = 0;
  TransactionId id{};
  std::vector<Attribute> attributes;  // in wire order, without MESSAGE-INTEGRITY and FINGERPRINT
  bool has_integrity = false;         // a MESSAGE-INTEGRITY was present (checked separately)
  bool has_fingerprint = false;       // a FINGERPRINT was present and matched

  const Attribute* find(uint16_t type) const;
  void add(uint16_t type, std::vector<uint8_t> value) { attributes.push_back({type, std::move(value)}); }
  void add_u32(uint16_t type, uint32_t v);
  void add_u64(uint16_t type, uint64_t v);
  void add_text(uint16_t type, std::string_view text);
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<uint64_t> u64(uint16_t type) const;
  std::optional<std::string> text(uint16_t type) const;
  std::optional<Ipv4Address> xor_address() const;  // XOR-MAPPED-ADDRESS, IPv4 only
  void add_xor_address(const Ipv4Address& a);
  std::optional<int> error_code() const;  // class * 100 + number
};

// True when the datagram has the shape of a STUN message: first two bits zero, magic
// cookie, length a multiple of four that matches the datagram.
bool looks_like_stun(std::span<const uint8_t> datagram);

// Parses a whole datagram. Fails on a bad header, an attribute running past the end, a
// FINGERPRINT that does not match, or an attribute after FINGERPRINT. Attributes after
// MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored, as the RFC says.
std::optional<Message> parse(std::span<const uint8_t> datagram, std::string* why = nullptr);

// Checks MESSAGE-INTEGRITY (HMAC-SHA1 keyed with `key`, the short-term password) of a
// datagram that parse() accepted. False when there is none.
bool integrity_ok(std::span<const uint8_t> datagram, std::string_view key);

// Encodes the message; with a key it adds MESSAGE-INTEGRITY, then FINGERPRINT when asked.
std::vector<uint8_t> encode(const Message& m, std::optional<std::string_view> key, bool fingerprint);

// CRC-32 (ISO-HDLC), as FINGERPRINT uses it before the XOR.
uint32_t crc32(std::span<const uint8_t> data);

}  // namespace stun

}  // namespace p2p
