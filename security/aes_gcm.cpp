/*
 * Seals and opens messages with AES-256-GCM through OpenSSL, the tag stored right behind the
 * ciphertext. Both directions need a 32-byte key, a 12-byte nonce and the same additional data;
 * sealing aborts the process on failure, while opening returns nothing. The caller picks the nonce
 * and must not use it twice with one key.
 */
#include "security/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {

void aes256gcm_seal(base::ByteView key, base::ByteView nonce, base::ByteView aad, base::ByteView plain,
                    base::Bytes& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  size_t at = out.size();
  // Appends to `out`: with 5 bytes there and 10 to seal, ciphertext fills 5 to 14 and the tag
  // starts at 15. The resize may move the buffer, so `plain` must not point into `out`.
  out.resize(at + plain.size() + kGcmTag);
  int n = 0;
  bool ok = c && key.size() == 32 && nonce.size() == 12 &&
            EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(c, out.data() + at, &n, plain.data(), int(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c, out.data() + at + plain.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kGcmTag), out.data() + at + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  // The function returns nothing, so stopping here keeps a caller from sending a buffer that was
  // not sealed.
  if (!ok) {
    std::fputs("aes encrypt\n", stderr);
    std::abort();
  }
}

std::optional<base::Bytes> aes256gcm_open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                          base::ByteView sealed) {
  // The size test also keeps the subtraction below from wrapping; a message of just a tag is valid
  // and opens to empty bytes.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kGcmTag) return std::nullopt;
  size_t n_ct = sealed.size() - kGcmTag;
  base::Bytes out(n_ct);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The tag is set before the final call because that call compares it; the additional data goes
  // in with a null output, so it is authenticated but yields no bytes.
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
            (n_ct == 0 || EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), int(n_ct)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kGcmTag), const_cast<uint8_t*>(sealed.data() + n_ct)) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + n_ct, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    // Decryption writes plaintext before the tag is checked, so a failed message is wiped and not
    // returned.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace crypto
