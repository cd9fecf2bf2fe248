/*
 * Creates a self-signed P-256 certificate and key when either file is missing, and otherwise
 * returns the existing paths. The certificate is filled in field by field, signed, turned into PEM
 * text in memory and then written out. The small deleters free the OpenSSL objects on every return
 * path.
 */
#include "relay/tls_files.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/files.hpp"

namespace relay {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string bio_text(BIO* b) {
  char* p = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

bool add_ext(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both `x` because the certificate signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(e);
  return ok;
}

bool is_ip_literal(const std::string& h) {
  return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

Result<TlsFiles> ensure_generated_cert(const fs::path& data_dir, const std::string& host) {
  TlsFiles f{data_dir / "tls-cert.pem", data_dir / "tls-key.pem"};
  std::error_code ec;
  if (fs::exists(f.cert, ec) && fs::exists(f.key, ec)) return f;

  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!key || !x) return base::fail("tls: key generation failed");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  BIGNUM* bn = BN_new();
  BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour back lets clients with a slightly slow clock accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 825L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("od-relay"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != "0.0.0.0")
    san += (is_ip_literal(host) ? ",IP:" : ",DNS:") + host;
  if (!add_ext(x.get(), NID_subject_alt_name, san) || !add_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE"))
    return base::fail("tls: certificate extensions");
  // Signing comes last because the signature covers all fields set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return base::fail("tls: signing failed");

  std::unique_ptr<BIO, BioFree> kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(cb.get(), x.get());
  base::WriteOptions secret;
  secret.mode = fs::perms::owner_read | fs::perms::owner_write;
  // The key goes first. If neither file existed and the certificate write then fails, the missing
  // certificate makes the next call create a fresh pair.
  if (auto st = base::write_file_atomic(f.key, bio_text(kb.get()), secret); !st)
    return std::unexpected(st.error().with_context("tls key"));
  if (auto st = base::write_file_atomic(f.cert, bio_text(cb.get())); !st)
    return std::unexpected(st.error().with_context("tls certificate"));
  return f;
}

}  // namespace relay
