// Session handshake cryptography: ephemeral X25519, the session key, the password
// key (Argon2id), the viewer's proof, the host's counter-proof and the 4-digit
// comparison code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace crypto {

using Key32 = std::array<uint8_t, 32>;
using Salt16 = std::array<uint8_t, 16>;

struct X25519KeyPair {
  Key32 secret{};
  Key32 public_key{};
  X25519KeyPair() = default;
  X25519KeyPair(const X25519KeyPair&) = default;
  X25519KeyPair& operator=(const X25519KeyPair&) = default;
  ~X25519KeyPair();
};

// A new pair from the random generator.
X25519KeyPair new_x25519_keypair();
// The pair of a given 32-byte secret (clamped when used, as RFC 7748 says).
X25519KeyPair x25519_keypair_from_secret(const Key32& secret);

// HKDF-SHA256(salt, X25519(own_secret, peer_public), "vantora-v1 session").
// Nothing when the peer's key is of small order (the shared secret would be all zero).
std::optional<Key32> session_key(const Key32& own_secret, const Key32& peer_public, const Salt16& salt);

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte tag.
Key32 password_key(std::string_view text, const Salt16& salt);

// HMAC-SHA256(password_key, "vn-auth" | viewer_public | host_public | salt).
Key32 auth_proof(const Key32& password_key, const Key32& viewer_public, const Key32& host_public, const Salt16& salt);
// HMAC-SHA256(password_key, "vn-host" | viewer_public | host_public | salt | session_key).
Key32 auth_proof_bound(const Key32& password_key, const Key32& viewer_public, const Key32& host_public,
                       const Salt16& salt, const Key32& session_key);

// SHA-256("vantora-v1 code" | session_key): first 4 bytes big-endian mod 10000, 4 digits.
std::string short_code(const Key32& session_key);

// True only for exactly 32 received bytes equal to `computed`, in constant time.
bool proof_matches(const Key32& computed, base::ByteView received);

}  // namespace crypto
