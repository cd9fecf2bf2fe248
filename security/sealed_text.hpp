// Sealed text forms of stored secrets:
//   "vndp1:"  + hex of data protection, machine scope, entropy "vantora-v1 host password"
//   "vnk1:"   + hex of nonce(12) | AES-256-GCM ciphertext | tag(16) under the machine key
//   "vnmk1:"  never opens
//   "vndpa1:" + hex of data protection, user scope, entropy chosen by the caller
// Anything else is a legacy plain text and stands for itself.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace crypto {

inline constexpr std::string_view kHostPasswordEntropy = "vantora-v1 host password";

std::optional<base::Bytes> dpapi_protect(base::ByteView data, base::ByteView entropy, bool machine_scope);
std::optional<base::Bytes> dpapi_unprotect(base::ByteView data, base::ByteView entropy);

// HKDF-SHA256 of the machine identity; derived on every call, never stored.
std::array<uint8_t, 32> machine_key();

// Never fails; empty and already sealed texts come back unchanged.
std::string seal_host_password(std::string_view text);
std::optional<std::string> open_host_password(std::string_view text);

std::optional<std::string> seal_dpapi_text(base::ByteView bytes, base::ByteView entropy);
std::optional<std::string> open_dpapi_text(std::string_view text, base::ByteView entropy);

// True for texts that begin with "vndp1:", "vnk1:" or "vnmk1:".
bool is_sealed_host_text(std::string_view text);

}  // namespace crypto
