/*
 * Loads or creates the device's certificate and key, and computes and parses the key pins.
 * from_pem and generate both end in the same two DER helpers, so an Identity has one form whatever
 * its source. Long-lived OpenSSL objects sit in unique_ptrs, so an early return frees them; the
 * few short-lived ones are freed by hand on each path.
 */
#include "tunnel/proto/pin.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/files.hpp"

namespace pin {
namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string bio_text(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

Result<base::Bytes> der_of(X509* x) {
  // With a null output i2d only returns the length. The second call writes the bytes and moves its
  // pointer past them, hence the separate p.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return base::fail("certificate cannot be encoded");
  base::Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// The PKCS#8 wrapper names the algorithm next to the key, so a key read from an older PEM form
// also comes out as PKCS#8.
Result<base::Bytes> pkcs8_der(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  if (!info) return base::fail("key cannot be encoded as PKCS#8");
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  base::Bytes out(n > 0 ? size_t(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  // info is owned here and has to be freed before either return below.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::fail("key cannot be encoded as PKCS#8");
  return out;
}

}  // namespace

std::string fp_to_string(const Fp& fp) { return "sha256:" + base::hex_encode(fp); }

// Takes "sha256:AB:CD:..." as well as plain hex; 64 digits must remain once the colons are gone.
// The prefix is matched in lower case only, so "SHA256:" stays in the text and fails as hex.
Result<Fp> parse_fp(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.starts_with("sha256:")) t.remove_prefix(7);
  std::string hex;
  for (char c : t)
    if (c != ':') hex += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto bytes = base::hex_decode(hex);
  if (!bytes) return std::unexpected(Error("invalid hex digits").with_context("pin is not hex"));
  // Fp has a fixed 32 bytes, so this check is what keeps the copy below in bounds.
  if (bytes->size() != 32)
    return base::fail("pin must be 32 bytes (SHA-256), got " + std::to_string(bytes->size()));
  Fp fp;
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return fp;
}

// The hash covers the key and its algorithm, not the whole certificate, so a certificate reissued
// for the same key keeps its pin.
Result<Fp> spki_sha256_of_der(base::ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return base::fail("certificate is not X.509");
  // The SPKI bytes exactly as the certificate carries them.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), nullptr);
  if (n <= 0) return base::fail("certificate has no public key");
  base::Bytes spki(static_cast<size_t>(n));
  unsigned char* q = spki.data();
  i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &q);
  Fp fp;
  SHA256(spki.data(), spki.size(), fp.data());
  return fp;
}

Fp Identity::fingerprint() const {
  auto fp = spki_sha256_of_der(cert_der);
  return fp ? *fp : Fp{};
}

Result<Identity> Identity::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  // The BIO reads the caller's text in place without copying it, and is gone before this function
  // returns.
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  X509Ptr x(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) return std::unexpected(Error("no certificate found").with_context("certificate PEM"));
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  PkeyPtr k(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) return std::unexpected(Error("no private key found").with_context("private key PEM"));
  Identity id;
  auto c = der_of(x.get());
  if (!c) return std::unexpected(c.error().with_context("certificate PEM"));
  auto kd = pkcs8_der(k.get());
  if (!kd) return std::unexpected(kd.error().with_context("private key PEM"));
  id.cert_der = std::move(*c);
  id.key_der = std::move(*kd);
  return id;
}

// Makes a self-signed certificate for a new P-256 key. Signing comes last because the signature
// covers every field set before it.
Result<Generated> Identity::generate(std::string_view name) {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return base::fail("P-256 key generation failed");
  X509Ptr x(X509_new());
  if (!x) return base::fail("certificate generation failed");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  // A random positive serial, so two enrolments never share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::fail("certificate generation failed: random");
  // The first byte is the most significant, so this keeps the serial below 2^127 and its DER form
  // within 16 bytes, with no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is written straight into the certificate's own serial field. BN_free accepts null,
  // so one branch serves both failures.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()))) {
    BN_free(bn);
    return base::fail("certificate generation failed: serial");
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Ten years of 365 days, 315360000 seconds; leap days are not counted, so it ends a few days
  // before the tenth anniversary.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365 * 10);
  // nm belongs to the certificate and is edited in place; setting the issuer copies it, so issuer
  // and subject match.
  X509_NAME* nm = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("od-tunnel device"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), nm);
  X509_set_pubkey(x.get(), k.get());
  std::string san = "DNS:" + std::string(name);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) return base::fail("certificate generation failed: subject alternative name");
  // The certificate stores a copy of the extension, so this one still has to be freed.
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(x.get(), k.get(), EVP_sha256()) <= 0) return base::fail("certificate generation failed: signing");

  Generated g;
  BioPtr cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  g.cert_pem = bio_text(cb.get());
  BioPtr kb(BIO_new(BIO_s_mem()));
  // No cipher is given, so key_pem holds the private key unencrypted.
  PEM_write_bio_PKCS8PrivateKey(kb.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  g.key_pem = bio_text(kb.get());
  auto c = der_of(x.get());
  if (!c) return std::unexpected(c.error());
  auto kd = pkcs8_der(k.get());
  if (!kd) return std::unexpected(kd.error());
  g.identity.cert_der = std::move(*c);
  g.identity.key_der = std::move(*kd);
  return g;
}

}  // namespace pin
