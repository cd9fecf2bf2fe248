/*
 * Converts handshake values to and from flat byte messages. A hello brings the viewer's key, its
 * ack the host's key and salt; a proof is then answered by an ok or a status. Nothing here keeps
 * state, so the order of the exchange is up to the caller.
 */
#include "security/handshake_msg.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace crypto {

std::optional<uint8_t> message_type(base::ByteView msg) {
  if (msg.empty()) return std::nullopt;
  return msg[0];
}

base::Bytes auth_hello_message(const Key32& viewer_public, std::string_view ticket) {
  base::Bytes m;
  m.reserve(34 + ticket.size());
  m.push_back(uint8_t(AuthType::Hello));
  m.insert(m.end(), viewer_public.begin(), viewer_public.end());
  m.push_back(ticket.empty() ? kHelloWantsCounterProof : uint8_t(kHelloWantsCounterProof | kHelloHasTicket));
  auto t = base::as_bytes(ticket);
  m.insert(m.end(), t.begin(), t.end());
  return m;
}

Result<AuthHello> parse_auth_hello(base::ByteView msg) {
  if (msg.size() < 33 || msg[0] != uint8_t(AuthType::Hello)) return base::fail("hello zu kurz");
  AuthHello h;
  std::memcpy(h.viewer_public.data(), msg.data() + 1, 32);
  h.flags = msg.size() > 33 ? msg[33] : 0;
  // A set flag with no text after it leaves the ticket unset, so test the ticket, not the flag.
  if ((h.flags & kHelloHasTicket) && msg.size() > 34)
    h.ticket = base::utf8_encode(base::utf8_decode(base::as_text(msg.subspan(34))));
  return h;
}

base::Bytes auth_hello_ack_message(const Key32& host_public, const Salt16& salt) {
  base::Bytes m;
  m.reserve(49);
  m.push_back(uint8_t(AuthType::HelloAck));
  m.insert(m.end(), host_public.begin(), host_public.end());
  m.insert(m.end(), salt.begin(), salt.end());
  return m;
}

Result<AuthHelloAck> parse_auth_hello_ack(base::ByteView msg) {
  // 1 type + 32 key + 16 salt = 49 bytes, which keeps both copies below inside the message.
  if (msg.size() < 49 || msg[0] != uint8_t(AuthType::HelloAck)) return base::fail("short hello ack");
  AuthHelloAck a;
  std::memcpy(a.host_public.data(), msg.data() + 1, 32);
  std::memcpy(a.salt.data(), msg.data() + 33, 16);
  return a;
}

base::Bytes auth_proof_message(const Key32& proof) {
  base::Bytes m{uint8_t(AuthType::Proof)};
  m.insert(m.end(), proof.begin(), proof.end());
  return m;
}

// The type byte is dropped unchecked, so look at message_type first. The result points into `msg`
// and is valid only as long as its bytes.
base::ByteView auth_proof_body(base::ByteView msg) { return msg.empty() ? msg : msg.subspan(1); }

base::Bytes auth_ok_message(const std::optional<Key32>& counter_proof) {
  base::Bytes m{uint8_t(AuthType::Ok)};
  if (counter_proof) m.insert(m.end(), counter_proof->begin(), counter_proof->end());
  return m;
}

bool auth_ok_matches(base::ByteView msg, const Key32& expected) {
  // The bare one-byte form that auth_ok_message can build is refused here, as it proves nothing
  // about the host.
  if (msg.size() != 33 || msg[0] != uint8_t(AuthType::Ok)) return false;
  return proof_matches(expected, msg.subspan(1));
}

base::Bytes auth_status_message(uint8_t status, uint64_t seconds) {
  base::Bytes m{uint8_t(AuthType::Status), status};
  if (status == uint8_t(AuthStatusCode::Locked)) {
    // Clamping before narrowing matters: 2^32 would otherwise become 0. A value of 90 is sent as
    // 00 00 00 5A.
    uint32_t s = uint32_t(std::clamp<uint64_t>(seconds, 1, 0xffffffffu));
    m.insert(m.end(), {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
  }
  return m;
}

std::optional<AuthStatus> parse_auth_status(base::ByteView msg) {
  if (msg.size() < 2 || msg[0] != uint8_t(AuthType::Status)) return std::nullopt;
  AuthStatus s;
  s.status = msg[1];
  // A locked status without its four time bytes is still accepted; lock_seconds just stays unset.
  if (s.status == uint8_t(AuthStatusCode::Locked) && msg.size() >= 6)
    s.lock_seconds = uint32_t(msg[2]) << 24 | uint32_t(msg[3]) << 16 | uint32_t(msg[4]) << 8 | msg[5];
  return s;
}

base::Bytes auth_plain_hello_message() { return {uint8_t(AuthType::PlainHello)}; }
base::Bytes auth_waiting_message() { return {uint8_t(AuthType::Waiting)}; }

}  // namespace crypto
