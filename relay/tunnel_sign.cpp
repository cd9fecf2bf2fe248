/*
 * Keeps an Ed25519 key as its 32-byte seed and signs with it. Loading takes the seed from a hex
 * file, or makes one and writes it first, and then derives the public key the same way for both.
 * Each signature rebuilds the OpenSSL key from the seed, so a Signer is plain copyable data with
 * no handle to release.
 */
#include "relay/tunnel_sign.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/files.hpp"
#include "base/json.hpp"

namespace relay {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when OpenSSL refuses the seed; both callers test for that.
PkeyPtr key_of(const base::Bytes& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

Result<Signer> Signer::load_or_create(const std::filesystem::path& data_dir) {
  return load_or_create(data_dir, "signing.key");
}

Result<Signer> Signer::load_or_create(const std::filesystem::path& data_dir, const std::string& file_name) {
  auto path = data_dir / file_name;
  Signer s;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = base::read_file(path, 4096);
    if (!text) return std::unexpected(text.error().with_context("signing key"));
    // The trim drops the newline that the writing branch puts after the 64 digits.
    auto seed = base::hex_decode(base::trim(*text));
    if (!seed || seed->size() != 32) return base::fail("signing key " + path.string() + ": not 64 hex digits");
    s.seed = *seed;
  } else {
    s.seed.resize(32);
    if (RAND_bytes(s.seed.data(), 32) != 1) return base::fail("signing key: no random bytes");
    base::WriteOptions o;
    o.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    if (auto st = base::write_file_atomic(path, base::hex_encode(s.seed) + "\n", o); !st)
      return std::unexpected(st.error().with_context("signing key"));
  }
  // Deriving the public key also shows that OpenSSL accepts the seed before a Signer is handed
  // out.
  auto k = key_of(s.seed);
  size_t len = 32;
  s.public_key.resize(32);
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), s.public_key.data(), &len) != 1 || len != 32)
    return base::fail("signing key unusable");
  return s;
}

Result<std::string> Signer::sign_document(const nlohmann::json& payload) const {
  std::string p = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The signature covers the prefix and the encoded payload, so a verifier can check the text as
  // received without serialising the JSON again.
  std::string head = "odt1." + base::base64url_encode(base::as_bytes(p));
  auto sig = sign_raw(head);
  if (!sig) return std::unexpected(sig.error());
  return head + "." + base::base64url_encode(*sig);
}

Result<base::Bytes> Signer::sign_raw(std::string_view message) const {
  auto k = key_of(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  base::Bytes sig(64);
  size_t len = sig.size();
  // Ed25519 does its own hashing: no digest is named, and the whole message goes in with one call
  // instead of in pieces.
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 || len != 64)
    return base::fail("signing failed");
  return sig;
}

std::string Signer::public_hex() const { return base::hex_encode(public_key); }

}  // namespace relay
