// Ed25519 (RFC 8032) signature checks with point validation.
#pragma once

#include "base/bytes.hpp"

namespace crypto {

// A 32-byte public key that is a valid point of the curve, not of small order.
bool ed25519_valid_public_key(base::ByteView public_key);
// A 64-byte signature over `message` under a valid 32-byte key.
bool ed25519_verify(base::ByteView public_key, base::ByteView signature, base::ByteView message);

}  // namespace crypto
