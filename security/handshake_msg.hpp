// Handshake messages, one binary WebSocket message each (first byte = type).
// Every parser here reads bytes from the network and refuses what does not fit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "security/handshake.hpp"

namespace crypto {

enum class AuthType : uint8_t {
  Hello = 0x01,
  HelloAck = 0x02,
  Proof = 0x03,
  Ok = 0x04,
  Status = 0x05,
  PlainHello = 0x06,
  Waiting = 0x07,
};

enum class AuthStatusCode : uint8_t { WrongPw = 1, Declined = 2, NoAnswer = 3, NobodyThere = 4, Locked = 5 };

inline constexpr uint8_t kHelloWantsCounterProof = 0x01;
inline constexpr uint8_t kHelloHasTicket = 0x02;

struct AuthHello {
  Key32 viewer_public{};
  uint8_t flags = 0;            // a 33-byte hello carries none: 0
  std::optional<std::string> ticket;  // when flag bit 1 is set and text follows (invalid UTF-8 replaced)
};

struct AuthHelloAck {
  Key32 host_public{};
  Salt16 salt{};
};

struct AuthStatus {
  uint8_t status = 0;
  std::optional<uint32_t> lock_seconds;  // status 5 only
};

// Type byte of a binary message; nothing for an empty one.
std::optional<uint8_t> message_type(base::ByteView msg);

// 0x01, key, flags (0x01, or 0x03 with a ticket text).
base::Bytes auth_hello_message(const Key32& viewer_public, std::string_view ticket = {});
// Fails with "hello zu kurz" below 33 bytes.
Result<AuthHello> parse_auth_hello(base::ByteView msg);

base::Bytes auth_hello_ack_message(const Key32& host_public, const Salt16& salt);
// Fails with "short hello ack" below 49 bytes; further bytes are ignored.
Result<AuthHelloAck> parse_auth_hello_ack(base::ByteView msg);

base::Bytes auth_proof_message(const Key32& proof);
// The bytes after the type (compare them with proof_matches).
base::ByteView auth_proof_body(base::ByteView msg);

// 0x04 alone, or followed by the counter-proof.
base::Bytes auth_ok_message(const std::optional<Key32>& counter_proof);
// The viewer accepts only a 33-byte AuthOk carrying the expected counter-proof.
bool auth_ok_matches(base::ByteView msg, const Key32& expected_counter_proof);

// 0x05, status; for status 5 the seconds big-endian, at least 1, capped at 2^32-1.
base::Bytes auth_status_message(uint8_t status, uint64_t seconds);
std::optional<AuthStatus> parse_auth_status(base::ByteView msg);

base::Bytes auth_plain_hello_message();
base::Bytes auth_waiting_message();

}  // namespace crypto
