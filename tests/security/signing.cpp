/*
 * Makes Ed25519 keys from a repeated seed byte and detached signatures with libsodium, the same on
 * each run.
 */
#include "tests/security/signing.hpp"

#include <sodium.h>

#include <cstdlib>

namespace testsign {

Signer::Signer(unsigned char seed_byte) : pk_(crypto_sign_PUBLICKEYBYTES), sk_(crypto_sign_SECRETKEYBYTES) {
  // A result of 1 means already initialised, so further signers pass.
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (auto& b : seed) b = seed_byte;
  crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed);
}

base::Bytes Signer::sign(std::string_view msg) const {
  base::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk_.data());
  return sig;
}

}  // namespace testsign
