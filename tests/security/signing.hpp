// A relay signing key of the tests' own, for organisation tickets and releases.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace testsign {

class Signer {
 public:
  // Ed25519 key pair from a seed of 32 equal bytes.
  explicit Signer(unsigned char seed_byte = 7);
  base::Bytes public_key() const { return pk_; }
  std::string public_hex() const { return base::hex_encode(pk_); }
  base::Bytes sign(std::string_view msg) const;

 private:
  base::Bytes pk_, sk_;
};

}  // namespace testsign
