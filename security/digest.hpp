// SHA-256, HMAC-SHA256 and HKDF-SHA256 over byte strings.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.hpp"

namespace crypto {

using Digest32 = std::array<uint8_t, 32>;

// SHA-256 of the parts, joined in order.
Digest32 sha256(std::initializer_list<base::ByteView> parts);
// HMAC-SHA256 keyed with `key` over the parts, joined in order.
Digest32 hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> parts);
// HKDF-SHA256 (RFC 5869); an empty salt is the all-zero salt.
void hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info, std::span<uint8_t> out);

// Constant-time comparison of two equally long strings (false when lengths differ).
bool equal_ct(base::ByteView a, base::ByteView b);
// Wipes memory the compiler must not skip.
void wipe(std::span<uint8_t> b);

}  // namespace crypto
