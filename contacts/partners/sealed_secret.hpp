// Saved partner passwords: AES-256-GCM under a key that only this user on this
// PC can derive. Sealed text: lower-case hex of nonce(12) | ciphertext | tag(16).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace partners {

inline constexpr std::string_view kPartnersInfo = "vantora-v1 partners";

// HKDF-SHA256 of the machine identity followed by this user's 32-byte secret.
// The user secret is made on first use when `create` is set; none without it.
std::optional<std::array<uint8_t, 32>> secret_key(bool create = true);
// The key of older lists, derived from the machine identity alone: opening only.
std::array<uint8_t, 32> legacy_secret_key();

// None when no key can be had.
std::optional<std::string> seal_secret(std::string_view password);
std::optional<std::string> open_secret(std::string_view sealed);

struct Opened {
  std::string password;
  bool legacy = false;  // opened only under the identity-only key
};
std::optional<Opened> open_secret_any(std::string_view sealed);

}  // namespace partners
