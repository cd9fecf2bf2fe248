/*
 * Wraps OpenSSL's hash, MAC and key derivation so that callers need no error handling: when the
 * library fails, a label goes to stderr and the process aborts. Comparison and wiping helpers for
 * secret bytes complete it.
 */
#include "security/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

Digest32 sha256(std::initializer_list<base::ByteView> parts) {
  Digest32 out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) fatal("sha256");
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(c, p.data(), p.size()) != 1) fatal("sha256");
  unsigned n = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &n) != 1) fatal("sha256");
  EVP_MD_CTX_free(c);
  return out;
}

Digest32 hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> parts) {
  base::Bytes msg;
  // HMAC() takes one contiguous buffer, so the parts are joined in a copy, which is cleansed below
  // because it may hold secrets.
  for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
  Digest32 out{};
  unsigned n = 0;
  // Stands in for an empty view, whose data pointer may be null; the length passed stays 0.
  static const uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), int(key.size()), msg.empty() ? &empty : msg.data(),
            msg.size(), out.data(), &n))
    fatal("hmac-sha256");
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

void hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info, std::span<uint8_t> out) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  static const uint8_t zeros[32] = {};
  // The chain stops at the first failing step, so a null context is never used. More than 255 * 32
  // = 8160 output bytes make the derivation fail.
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.empty() ? zeros : salt.data(), salt.empty() ? 32 : int(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), int(ikm.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), int(info.size())) == 1) &&
            EVP_PKEY_derive(c, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(c);
  if (!ok) fatal("hkdf-sha256");
}

bool equal_ct(base::ByteView a, base::ByteView b) {
  // This early return reveals only that the lengths differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace crypto
