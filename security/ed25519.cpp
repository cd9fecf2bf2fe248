/*
 * Verifies Ed25519 signatures through libsodium, checking lengths before the library reads through
 * the pointers.
 */
#include "security/ed25519.hpp"

#include <sodium.h>

namespace crypto {
namespace {

bool ready() {
  // The static runs sodium_init once, even with concurrent callers; a result of 1 means already
  // initialised.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

bool ed25519_valid_public_key(base::ByteView pk) {
  return ready() && pk.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(pk.data()) == 1;
}

bool ed25519_verify(base::ByteView pk, base::ByteView sig, base::ByteView msg) {
  if (!ed25519_valid_public_key(pk) || sig.size() != crypto_sign_BYTES) return false;
  static const uint8_t empty = 0;
  return crypto_sign_verify_detached(sig.data(), msg.empty() ? &empty : msg.data(), msg.size(), pk.data()) == 0;
}

}  // namespace crypto
