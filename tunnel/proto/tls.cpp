/*
 * Builds the OpenSSL contexts for both ends of the tunnel and replaces certificate chain checks
 * with a comparison of key pins. The agent judges the gateway inside the handshake, through
 * verify_chain; the gateway lets the handshake finish and then reads the device's pin with
 * peer_pin. Refusing a device needs the secret that keep_server_secret copies during the
 * handshake, so watch_server_secret has to run before it, and access_denied_record after it but
 * before the gateway sends any application data.
 */
#include "tunnel/proto/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tls {

// The context's verify callback holds a raw pointer to `verifier`, so this object sits behind a
// shared_ptr and must outlast the handshakes made from `ctx`. An SSL object keeps the context
// alive by itself, but not the verifier.
struct ClientConfig::Impl {
  SSL_CTX* ctx = nullptr;
  PinnedServerVerifier verifier;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

// Replaces OpenSSL's chain building: only the leaf's key pin decides.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  const auto* v = static_cast<const PinnedServerVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  int n = leaf ? i2d_X509(leaf, nullptr) : 0;
  if (n <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  base::Bytes der(static_cast<std::size_t>(n));
  // i2d_X509 moves the pointer it is given past what it wrote, so it gets a copy.
  unsigned char* p = der.data();
  i2d_X509(leaf, &p);
  if (!verify_server_cert(*v, der)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Status use_identity(SSL_CTX* ctx, const pin::Identity& identity, const char* what) {
  if (SSL_CTX_use_certificate_ASN1(ctx, int(identity.cert_der.size()), identity.cert_der.data()) != 1)
    return base::fail(openssl_error(std::string(what) + " certificate not usable"));
  const unsigned char* kp = identity.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, long(identity.key_der.size()));
  if (!key) return base::fail(openssl_error(std::string(what) + " key not usable"));
  // The context takes its own reference to the key, so ours is dropped whether or not the call
  // succeeded.
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return base::fail(openssl_error(std::string(what) + " key does not belong to the certificate"));
  return base::ok();
}

Status only_tls13(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return base::fail(openssl_error("TLS 1.3 not available"));
  return base::ok();
}

// The gateway keeps its own first application traffic secret per connection, for the refusal record.
int secret_index() {
  // Allocated once for the process: watch_server_secret and keep_server_secret must use the same
  // index to reach the same slot.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
// OpenSSL passes lines made of a label, the client random and the secret, separated by spaces.
// Other labels, and connections without a slot, are ignored; what follows the last space is the
// secret in hex.
void keep_server_secret(const SSL* ssl, const char* line) {
  auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, secret_index()));
  constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
  if (!slot || std::strncmp(line, kLabel.data(), kLabel.size()) != 0) return;
  const char* hex = std::strrchr(line, ' ');
  if (hex) *slot = hex + 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  // ALPN wire form: the length byte 0x0b = 11, then 11 characters; `sizeof ours - 1` leaves out
  // the terminating zero and gives 12. Static because `*out` may point into it after the return.
  static const unsigned char ours[] = "\x0bod-tunnel/1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::vector<std::string> default_algs() {
  // The signature schemes a default TLS 1.3 client offers.
  return {"ecdsa_secp256r1_sha256", "ecdsa_secp384r1_sha384", "ecdsa_secp521r1_sha512", "ed25519", "ed448",
          "rsa_pss_pss_sha256",     "rsa_pss_pss_sha384",     "rsa_pss_pss_sha512",     "rsa_pss_rsae_sha256",
          "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha512"};
}

}  // namespace

std::string openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest queued error; the rest are dropped so that they are not
  // reported for a later, unrelated failure. `fallback` is used only when the queue is empty.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string debug(const PinnedServerVerifier& v) {
  std::string s = "PinnedServerVerifier { pins: [";
  for (std::size_t i = 0; i < v.pins.size(); ++i) s += (i ? ", " : "") + pin::fp_to_string(v.pins[i]);
  s += "], algs: [";
  for (std::size_t i = 0; i < v.algs.size(); ++i) s += (i ? ", " : "") + v.algs[i];
  return s + "] }";
}

Status verify_server_cert(const PinnedServerVerifier& v, base::ByteView cert_der) {
  auto fp = pin::spki_sha256_of_der(cert_der);
  if (!fp) return base::fail("invalid peer certificate: bad encoding");
  // One match is enough, so several pins can be valid at once; an empty list refuses every
  // certificate.
  if (std::find(v.pins.begin(), v.pins.end(), *fp) == v.pins.end())
    return base::fail("invalid peer certificate: application verification failure");
  return base::ok();
}

ssl_ctx_st* ClientConfig::native() const { return impl->ctx; }
const PinnedServerVerifier& ClientConfig::verifier() const { return impl->verifier; }

Status ClientConfig::prepare(ssl_st* ssl) const {
  if (SSL_set_tlsext_host_name(ssl, std::string(kServerName).c_str()) != 1)
    return base::fail(openssl_error("server name not accepted"));
  return base::ok();
}

Result<ClientConfig> client_config(const pin::Identity& identity, std::vector<pin::Fp> pins) {
  ERR_clear_error();
  auto impl = std::make_shared<ClientConfig::Impl>();
  impl->verifier = {std::move(pins), default_algs()};
  // Stored in `impl` straight away, so that the early returns below free the context through
  // ~Impl.
  impl->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = impl->ctx;
  if (!ctx) return base::fail(openssl_error("TLS context not available"));
  if (auto st = only_tls13(ctx); !st) return std::unexpected(st.error());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, &impl->verifier);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  const std::string alpn = std::string(1, char(kAlpn.size())) + std::string(kAlpn);
  // Unlike its neighbours, this call returns 0 for success.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size())) != 0)
    return base::fail(openssl_error("ALPN not accepted"));
  if (auto st = use_identity(ctx, identity, "client"); !st) return std::unexpected(st.error());
  return ClientConfig{std::move(impl)};
}

Result<ServerConfig> gateway_config(const pin::Identity& identity) {
  ERR_clear_error();
  ServerConfig cfg{std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)};
  SSL_CTX* ctx = cfg.ctx.get();
  if (!ctx) return base::fail(openssl_error("TLS context not available"));
  if (auto st = only_tls13(ctx); !st) return std::unexpected(st.error());
  // Any certificate gets through the handshake; its pin decides afterwards.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Only the chain check is skipped: the client still has to sign the handshake with the
  // certificate's key, so the pin read by peer_pin belongs to a key the device holds.
  SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // access_denied_record depends on this: a ticket sent after the handshake would be encrypted
  // under the same traffic secret and use up sequence 0.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  SSL_CTX_set_keylog_callback(ctx, keep_server_secret);
  if (auto st = use_identity(ctx, identity, "gateway"); !st) return std::unexpected(st.error());
  return cfg;
}

// Stores only the pointer, so the string must stay valid while the connection can still log
// secrets.
void watch_server_secret(ssl_st* ssl, std::string* slot) { SSL_set_ex_data(ssl, secret_index(), slot); }

namespace {
// HKDF-Expand-Label of TLS 1.3 with an empty context.
Result<base::Bytes> expand_label(const EVP_MD* md, base::ByteView secret, std::string_view label, std::size_t len) {
  // Layout: output length in two bytes, label length, label, context length 0. For "key" and 16
  // bytes that is 00 10, 09, "tls13 key", 00, 13 bytes in all.
  base::Bytes info{uint8_t(len >> 8), uint8_t(len)};
  const std::string full = "tls13 " + std::string(label);
  info.push_back(uint8_t(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  base::Bytes out(len);
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = k && EVP_PKEY_derive_init(k) == 1 && EVP_PKEY_CTX_set_hkdf_mode(k, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(k, md) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(k, secret.data(), int(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(k, info.data(), int(info.size())) == 1;
  std::size_t n = len;
  ok = ok && EVP_PKEY_derive(k, out.data(), &n) == 1 && n == len;
  EVP_PKEY_CTX_free(k);
  if (!ok) return base::fail(openssl_error("key derivation failed"));
  return out;
}
}  // namespace

// Repeats by hand what TLS 1.3 does for a record: hex secret to bytes, then key and IV, then one
// sealed alert. The result includes the record header, so it goes onto the transport as it is and
// not through SSL_write.
Result<base::Bytes> access_denied_record(ssl_st* ssl, const std::string& secret_hex) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (!c || secret_hex.empty() || secret_hex.size() % 2) return base::fail("no traffic secret");
  const EVP_MD* md = nullptr;
  const EVP_CIPHER* aead = nullptr;
  std::size_t key_len = 0;
  // The low 16 bits are the suite's number in TLS. The suite fixes the hash of the key derivation
  // as well as the cipher, so they are chosen together.
  switch (SSL_CIPHER_get_id(c) & 0xffff) {
    case 0x1301: md = EVP_sha256(), aead = EVP_aes_128_gcm(), key_len = 16; break;
    case 0x1302: md = EVP_sha384(), aead = EVP_aes_256_gcm(), key_len = 32; break;
    case 0x1303: md = EVP_sha256(), aead = EVP_chacha20_poly1305(), key_len = 32; break;
    default: return base::fail("cipher suite not supported for the refusal");
  }
  base::Bytes secret;
  for (std::size_t i = 0; i < secret_hex.size(); i += 2) secret.push_back(uint8_t(std::stoi(secret_hex.substr(i, 2), nullptr, 16)));
  auto key = expand_label(md, secret, "key", key_len);
  auto iv = expand_label(md, secret, "iv", 12);
  if (!key) return std::unexpected(key.error());
  if (!iv) return std::unexpected(iv.error());
  // The first record under this secret: sequence 0, so the nonce is the IV itself.
  const uint8_t inner[3] = {2, 49, 21};  // fatal, access_denied, content type alert
  // The length field covers 3 inner bytes plus the 16-byte tag, 19, so the whole record is 24
  // bytes. The header is authenticated too and must be final before sealing.
  base::Bytes rec = {23, 3, 3, 0, uint8_t(sizeof inner + 16)};
  rec.resize(5 + sizeof inner + 16);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The order is fixed: the header as associated data (null output), the inner bytes into offsets
  // 5 to 7, the finish, and only then the tag into offsets 8 to 23.
  bool ok = e && EVP_EncryptInit_ex(e, aead, nullptr, key->data(), iv->data()) == 1 &&
            EVP_EncryptUpdate(e, nullptr, &n, rec.data(), 5) == 1 &&
            EVP_EncryptUpdate(e, rec.data() + 5, &n, inner, int(sizeof inner)) == 1 &&
            EVP_EncryptFinal_ex(e, rec.data() + 5 + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, rec.data() + 5 + sizeof inner) == 1;
  EVP_CIPHER_CTX_free(e);
  if (!ok) return base::fail(openssl_error("refusal record not sealed"));
  return rec;
}

// The certificate is borrowed from the connection and must not be freed here. The pin comes from
// the same function that verify_server_cert uses.
Result<pin::Fp> peer_pin(ssl_st* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return base::fail("no client certificate");
  const int n = i2d_X509(peer, nullptr);
  if (n <= 0) return base::fail("client certificate cannot be encoded");
  base::Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(peer, &p);
  return pin::spki_sha256_of_der(der);
}

}  // namespace tls
