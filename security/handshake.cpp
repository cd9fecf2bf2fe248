/*
 * Derives the secrets of one session between a viewer and a host. Each side combines its own
 * secret, the peer's public key and a common salt into the session key; the password key then
 * feeds two HMAC proofs over the exchanged values. A failed key agreement returns nothing, while
 * other library failures abort the process.
 */
#include "security/handshake.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "security/digest.hpp"
#include "security/random.hpp"

namespace crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

EVP_PKEY* private_key(const Key32& secret) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
}

}  // namespace

X25519KeyPair::~X25519KeyPair() { OPENSSL_cleanse(secret.data(), secret.size()); }

X25519KeyPair x25519_keypair_from_secret(const Key32& secret) {
  X25519KeyPair kp;
  kp.secret = secret;
  EVP_PKEY* pk = private_key(secret);
  size_t n = kp.public_key.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk, kp.public_key.data(), &n) != 1 || n != 32) fatal("x25519 key");
  EVP_PKEY_free(pk);
  return kp;
}

X25519KeyPair new_x25519_keypair() {
  Key32 secret;
  random_fill(secret);
  auto kp = x25519_keypair_from_secret(secret);
  // The pair wipes only its own copy of the secret, so this local one needs clearing too.
  OPENSSL_cleanse(secret.data(), secret.size());
  return kp;
}

std::optional<Key32> session_key(const Key32& own_secret, const Key32& peer_public, const Salt16& salt) {
  EVP_PKEY* own = private_key(own_secret);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* c = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  Key32 shared{};
  size_t n = shared.size();
  // OpenSSL refuses an all-zero result, which a small-order peer key produces.
  bool ok = own && peer && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, shared.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok) return std::nullopt;
  Key32 key{};
  // The raw X25519 result is not used as a key itself; the salt and label tie the derived key to
  // this session and purpose.
  hkdf_sha256(salt, shared, base::as_bytes("vantora-v1 session"), key);
  OPENSSL_cleanse(shared.data(), shared.size());
  return key;
}

Key32 password_key(std::string_view text, const Salt16& salt) {
  if (text.size() > 0xffffffffu) fatal("argon2id: password key derivation failed");
  Key32 out{};
  // The cost values shape the output, so both sides must use the same ones or their proofs
  // disagree.
  int rc = argon2id_hash_raw(2, 19456, 1, text.data(), text.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) fatal("argon2id: password key derivation failed");
  return out;
}

Key32 auth_proof(const Key32& pk, const Key32& viewer_public, const Key32& host_public, const Salt16& salt) {
  return hmac_sha256(pk, {base::as_bytes("vn-auth"), viewer_public, host_public, salt});
}

// The different label keeps a viewer's proof from serving as the host's answer, and the session
// key shows that the host derived the same one.
Key32 auth_proof_bound(const Key32& pk, const Key32& viewer_public, const Key32& host_public, const Salt16& salt,
                       const Key32& session_key) {
  return hmac_sha256(pk, {base::as_bytes("vn-host"), viewer_public, host_public, salt, session_key});
}

std::string short_code(const Key32& session_key) {
  auto d = sha256({base::as_bytes("vantora-v1 code"), session_key});
  uint32_t v = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  char buf[8];
  // Leading zeros are kept: first bytes 00 00 27 17 are 10007, which gives "0007".
  std::snprintf(buf, sizeof buf, "%04u", unsigned(v % 10000));
  return buf;
}

bool proof_matches(const Key32& computed, base::ByteView received) {
  // The length test comes first because the comparison reads 32 bytes.
  return received.size() == 32 && CRYPTO_memcmp(computed.data(), received.data(), 32) == 0;
}

}  // namespace crypto
