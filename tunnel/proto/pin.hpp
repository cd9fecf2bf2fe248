// Key pins ("sha256:" + hex of the SHA-256 of a certificate's SubjectPublicKeyInfo)
// and the device's TLS client identity.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace pin {

using Fp = std::array<uint8_t, 32>;

std::string fp_to_string(const Fp& fp);
// Trims, drops a leading "sha256:" and every ':', then reads hex.
Result<Fp> parse_fp(std::string_view text);

// SHA-256 of the SubjectPublicKeyInfo bytes as the DER certificate carries them.
Result<Fp> spki_sha256_of_der(base::ByteView cert_der);

struct Generated;

struct Identity {
  base::Bytes cert_der;
  base::Bytes key_der;  // PKCS#8 for keys made here

  // Hash of the certificate's SubjectPublicKeyInfo; the certificate always parses here.
  Fp fingerprint() const;

  static Result<Identity> from_pem(std::string_view cert_pem, std::string_view key_pem);
  static Result<Generated> generate(std::string_view name);
};

struct Generated {
  Identity identity;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

}  // namespace pin
