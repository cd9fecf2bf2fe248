// One-shot AES-256-GCM with a 12-byte nonce and the 16-byte tag after the ciphertext.
#pragma once

#include <optional>

#include "base/bytes.hpp"

namespace crypto {

inline constexpr size_t kGcmTag = 16;

// Appends ciphertext and tag to `out` (no input may point into `out`); a failing
// encryption ends the process ("aes encrypt").
void aes256gcm_seal(base::ByteView key, base::ByteView nonce, base::ByteView aad, base::ByteView plain,
                    base::Bytes& out);
// `sealed` is ciphertext followed by the tag; nothing when the tag does not check.
std::optional<base::Bytes> aes256gcm_open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                          base::ByteView sealed);

}  // namespace crypto
