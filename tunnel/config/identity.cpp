/*
 * Creates, stores, loads and uses the device's key pair. The key is sealed before it reaches the
 * disk, as a prefix plus hex text; loading opens it again and accepts the certificate only if its
 * public key is that of the private key. For signing, pkcs8 supplies the DER key that sign_hex
 * takes.
 */
#include "tunnel/config/identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/data_protection.hpp"
#include "tunnel/config/config.hpp"

namespace dpapi {
namespace {

// Bound to every sealed device key; a blob sealed for another purpose does not open.
constexpr std::string_view kEntropy = "od-tunnel/v1/device-key";
// Keys already sealed open only with the identical text, so an edit here would lock devices out of
// their stored key. The assert notices a changed length, not a change that keeps 23 characters.
static_assert(kEntropy.size() == 23);

namespace dp = platform::data_protection;

}  // namespace

// With the machine scope the account that seals the key and the account that later opens it may
// differ, as long as both are on the same PC.
Result<std::string> seal(base::ByteView bytes) {
  auto blob = dp::protect(bytes, base::as_bytes(kEntropy), dp::Scope::Machine);
  if (!blob) return base::fail("DPAPI CryptProtectData failed");
  return "oddp1:" + base::hex_encode(*blob);
}

Result<base::Bytes> open(std::string_view text) {
  // Line ends or blanks around the stored text do not matter.
  std::string_view t = base::trim(text);
  if (t.size() < 6) return base::fail("unknown key format");
  if (t.starts_with("oddp1:")) {
    // The prefix has 6 characters, the rest is the hex of the blob. A text of just the prefix
    // yields an empty rest here, not an exception.
    auto blob = base::hex_decode(t.substr(6));
    if (!blob) return base::fail("sealed key damaged");
    auto plain = dp::unprotect(*blob, base::as_bytes(kEntropy));
    if (!plain) return base::fail("DPAPI CryptUnprotectData failed");
    return *plain;
  }
  // Known but refused, with its own message, so that it can be told from a text that is no key at
  // all.
  if (t.starts_with("plain1:")) return base::fail("unsealed key refused on Windows");
  return base::fail("unknown key format");
}

}  // namespace dpapi

namespace identity {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hashes the public half of the key in its SubjectPublicKeyInfo form, not the private key, so that
// load can compare the result with the same hash taken from the certificate.
Result<pin::Fp> key_spki_sha256(std::string_view key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  PkeyPtr k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) return base::fail("private key PEM unusable");
  // The call with a null output only returns the length, which sizes the buffer for the second
  // call.
  int n = i2d_PUBKEY(k.get(), nullptr);
  if (n <= 0) return base::fail("private key has no public part");
  base::Bytes spki(static_cast<size_t>(n));
  // i2d_PUBKEY moves the pointer it is given past the written bytes, hence a separate one; spki
  // itself still refers to the start when it is hashed.
  unsigned char* p = spki.data();
  i2d_PUBKEY(k.get(), &p);
  pin::Fp fp;
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), fp.data(), &len, EVP_sha256(), nullptr);
  return fp;
}

}  // namespace

fs::path key_path(const fs::path& dir) { return dir / "device.key"; }
fs::path cert_path(const fs::path& dir) { return dir / "device.crt"; }

Result<DeviceIdentity> DeviceIdentity::generate(std::string_view device_id) {
  auto g = pin::Identity::generate("od-tunnel-" + std::string(device_id));
  if (!g) return std::unexpected(g.error());
  return DeviceIdentity{std::move(g->identity), std::move(g->cert_pem), std::move(g->key_pem)};
}

Status DeviceIdentity::save(const fs::path& dir, bool overwrite) const {
  std::error_code ec;
  fs::path kp = key_path(dir);
  // symlink_status does not follow links, so a link named device.key counts as existing even if
  // its target is gone.
  if (fs::exists(fs::symlink_status(kp, ec)) && !overwrite)
    return base::fail("device key exists already (" + kp.string() + ")");
  auto sealed = dpapi::seal(base::as_bytes(key_pem));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto st = dpapi::write_private(kp, *sealed); !st) return st;
  // Written the same careful way as the key, so a torn write never leaves a key without its certificate.
  return dpapi::write_private(cert_path(dir), cert_pem);
}

Result<DeviceIdentity> DeviceIdentity::load(const fs::path& dir) {
  // The read limit is 1 MiB, here and for the certificate.
  auto sealed = base::read_file(key_path(dir), 1u << 20);
  if (!sealed) return std::unexpected(Error(sealed.error().cause).with_context("device key missing - run `od-tunnel enrol`"));
  auto plain = dpapi::open(*sealed);
  if (!plain) return std::unexpected(plain.error());
  std::string key_pem(base::as_text(*plain));
  if (!base::is_valid_utf8(key_pem)) return base::fail("device key is not UTF-8 text");
  auto cert = base::read_file(cert_path(dir), 1u << 20);
  if (!cert) return std::unexpected(Error(cert.error().cause).with_context("device certificate missing"));
  auto id = pin::Identity::from_pem(*cert, key_pem);
  if (!id) return std::unexpected(id.error());
  // Both files may be fine on their own and still not match, for example when device.crt was
  // copied from another enrolment. Equal public key hashes prove that they belong together.
  auto key_fp = key_spki_sha256(key_pem);
  if (!key_fp) return std::unexpected(key_fp.error());
  auto cert_fp = pin::spki_sha256_of_der(id->cert_der);
  if (!cert_fp) return std::unexpected(cert_fp.error().with_context("device certificate"));
  if (*cert_fp != *key_fp) return base::fail("certificate does not belong to the device key");
  return DeviceIdentity{std::move(*id), std::move(*cert), std::move(key_pem)};
}

Result<base::Bytes> DeviceIdentity::pkcs8() const {
  const unsigned char* p = identity.key_der.data();
  // Parsed only to prove the form. The structure is freed at once and the DER bytes are returned
  // as they are; d2i moves p, not the stored key.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(identity.key_der.size()));
  if (!info) return base::fail("device key is not PKCS#8");
  PKCS8_PRIV_KEY_INFO_free(info);
  return identity.key_der;
}

Result<std::string> sign_hex(base::ByteView pkcs8_der, std::string_view message) {
  const unsigned char* p = pkcs8_der.data();
  PkeyPtr k(d2i_AutoPrivateKey(nullptr, &p, long(pkcs8_der.size())));
  // Type and size do not settle the curve: secp256k1 is also an EC key of 256 bits. The group name
  // below lets only P-256 through.
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(k.get()) != 256)
    return base::fail("device key unusable");
  char group[32] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(k.get(), "group", group, sizeof group, &glen) != 1 ||
      std::string_view(group) != "prime256v1")
    return base::fail("device key unusable");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // Signing with a null buffer asks for the greatest possible signature length, and nothing is
  // signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return base::fail("signing failed");
  base::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return base::fail("signing failed");
  // A DER signature varies in length. For P-256 the bound is 72 bytes; if the signature takes 70,
  // the 2 unused bytes must go or they would end up in the hex.
  sig.resize(len);
  return base::hex_encode(sig);
}

}  // namespace identity
