// A relay signing key of the tests' own, for organisation tickets and releases.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>

#include "base/bytes.hpp"

namespace testsign {

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit Signer(unsigned char seed_byte = 7) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = seed_byte;
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  base::Bytes public_key() const { return base::Bytes(pk, pk + sizeof pk); }
  std::string public_hex() const { return base::hex_encode(public_key()); }
  base::Bytes sign(std::string_view msg) const {
    base::Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return sig;
  }
};

}  // namespace testsign
