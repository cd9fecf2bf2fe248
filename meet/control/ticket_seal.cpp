/*
 * Seals a ticket with AES-256-GCM under a key that HKDF-SHA256 derives from the meeting key and
 * two participant ids, and opens it again. The bytes from binding() go into the key derivation and
 * the cipher's associated data alike, so both sides must pass the ids in the same order. The two
 * wire functions choose between sealing and passing the text through, depending on whether there
 * is a meeting key.
 */
#include "meet/control/ticket_seal.hpp"

#include "base/bytes.hpp"
#include "security/aes_gcm.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace meetcontrol {
namespace {

constexpr size_t kNonce = 12;
constexpr std::string_view kSalt = "ondara meeting ticket v1";

// info and associated data: a label and both ids, big-endian.
base::Bytes binding(uint64_t from, uint64_t to) {
  base::Bytes b(kSalt.begin(), kSalt.end());
  // The zero byte ends the label, so the ids start at a fixed, marked place.
  b.push_back(0);
  for (uint64_t v : {from, to})
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

std::array<uint8_t, 32> ticket_key(const MeetingKey& key, const base::Bytes& bind) {
  std::array<uint8_t, 32> out{};
  const base::ByteView salt(reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size());
  crypto::hkdf_sha256(salt, key, bind, out);
  return out;
}

}  // namespace

std::string seal_ticket(const MeetingKey& key, uint64_t from, uint64_t to, std::string_view ticket) {
  const base::Bytes bind = binding(from, to);
  const auto k = ticket_key(key, bind);
  base::Bytes out = crypto::random_bytes(kNonce);
  // The nonce is copied because out already starts with it and the seal call writes into out.
  const base::Bytes nonce = out;
  crypto::aes256gcm_seal(k, nonce, bind,
                         base::ByteView(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()), out);
  return base::base64url_encode(out);
}

std::optional<std::string> open_ticket(const MeetingKey& key, uint64_t from, uint64_t to, std::string_view sealed) {
  auto raw = base::base64url_decode(sealed);
  // A blob of exactly nonce plus tag passes: it is a sealed empty ticket. This check also keeps
  // both subspan calls below in range.
  if (!raw || raw->size() < kNonce + crypto::kGcmTag) return std::nullopt;
  const base::Bytes bind = binding(from, to);
  const auto k = ticket_key(key, bind);
  const base::ByteView all(*raw);
  auto plain = crypto::aes256gcm_open(k, all.subspan(0, kNonce), bind, all.subspan(kNonce));
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

std::string ticket_for_wire(const std::optional<MeetingKey>& key, uint64_t from, uint64_t to,
                            std::string_view ticket) {
  if (!key) return std::string(ticket);
  return seal_ticket(*key, from, to, ticket);
}

std::optional<std::string> ticket_from_wire(const std::optional<MeetingKey>& key, uint64_t from, uint64_t to,
                                            std::string_view field) {
  if (!key) return std::string(field);
  return open_ticket(*key, from, to, field);
}

}  // namespace meetcontrol
