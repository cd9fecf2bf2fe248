/*
 * Runs a DTLS handshake without touching a socket, and turns its result into SRTP keys. start,
 * receive and handle_timeout lead into step, which advances OpenSSL, moves what it wrote into
 * outgoing_ and sets the next deadline. After such a call the owner therefore has to collect
 * take_outgoing() and look at next_timeout() again. The keys are stored only once the peer's
 * certificate matches its announced fingerprint and an SRTP profile is agreed. The first error is
 * kept and marks the transport as failed.
 */
#include "webrtc/dtls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace webrtc {
namespace {

constexpr size_t kMtu = 1200;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// The header holds OpenSSL objects as void pointers, so its users need no OpenSSL includes; the
// casts back happen here.
SSL* S(void* p) { return static_cast<SSL*>(p); }

// Reports the oldest queued error and drops the rest, since the queue belongs to the thread and
// leftovers would show up in a later, unrelated failure.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Two upper-case digits for each byte with colons between them: 0xAB, 0x0C becomes "sha-256
// AB:0C". A SHA-256 digest gives 8 + 95 = 103 characters.
std::string hex_fingerprint(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "sha-256 ";
  for (unsigned i = 0; i < len; ++i) {
    if (i) s += ':';
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

std::string fingerprint_of(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!X509_digest(x, EVP_sha256(), md, &len)) return {};
  return hex_fingerprint(md, len);
}

// Ignores case and trailing spaces or carriage returns, so "sha-256 ab:0c\r" equals "sha-256
// AB:0C". An empty first argument never matches, which covers a missing certificate and a failed
// digest.
bool same_fingerprint(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string o;
    for (char c : s) o += char(std::toupper(static_cast<unsigned char>(c)));
    while (!o.empty() && (o.back() == ' ' || o.back() == '\r')) o.pop_back();
    return o;
  };
  return !a.empty() && norm(a) == norm(b);
}

// Self-signed certificates have no chain to verify, so OpenSSL's verdict is overridden here. The
// peer's identity then rests entirely on the same_fingerprint check in step.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// Handshake retransmissions start after 100 ms (media wants a quick start) and back off to 3 s.
unsigned int retransmit_timer(SSL*, unsigned int previous_us) {
  // The waits run 100, 200, 400, 800, 1600 and then 3000 ms; the cap also keeps the doubling from
  // overflowing.
  return previous_us == 0 ? 100000 : std::min(previous_us * 2, 3000000u);
}  // checked against the SDP fingerprint instead

std::optional<SrtpProfile> profile_of(unsigned long id) {
  switch (id) {
    case SRTP_AES128_CM_SHA1_80: return SrtpProfile::Aes128CmSha1_80;
    case SRTP_AEAD_AES_128_GCM: return SrtpProfile::AeadAes128Gcm;
    case SRTP_AEAD_AES_256_GCM: return SrtpProfile::AeadAes256Gcm;
    default: return std::nullopt;
  }
}

}  // namespace

std::string fingerprint_of_der(std::span<const uint8_t> der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return hex_fingerprint(md, len);
}

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::fail("DTLS key: " + openssl_error());
  // Handed to the object at once, so that the early returns below free it through the destructor.
  c->key_ = key;
  X509* x = X509_new();
  if (!x) return base::fail("DTLS certificate: " + openssl_error());
  c->x509_ = x;
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(x, 2);
  // The shift leaves 31 bits, so the serial number is not negative even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(serial >> 1));
  // Validity starts a day in the past, so a peer whose clock runs somewhat behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ondara"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!X509_sign(x, key, EVP_sha256())) return base::fail("DTLS certificate: " + openssl_error());
  // Taken after signing, because the digest covers the whole encoded certificate, signature
  // included.
  c->fingerprint_ = fingerprint_of(x);
  return c;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<DtlsCertificate> cert, Role role,
                                                             std::string remote_fingerprint,
                                                             std::vector<SrtpProfile> profiles) {
  if (!remote_fingerprint.starts_with("sha-256 ") && !remote_fingerprint.starts_with("SHA-256 "))
    return base::fail("DTLS: the remote side announced no SHA-256 fingerprint");
  if (profiles.empty()) return base::fail("DTLS: no SRTP profile");
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->role_ = role;
  t->cert_ = std::move(cert);
  t->remote_fingerprint_ = std::move(remote_fingerprint);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return base::fail("DTLS: " + openssl_error());
  t->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(t->cert_->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(t->cert_->key())) != 1)
    return base::fail("DTLS certificate: " + openssl_error());
  // Without these flags a server would not request a client certificate, and there would be
  // nothing to compare with the fingerprint.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  std::string list;
  for (auto p : profiles) list += (list.empty() ? "" : ":") + std::string(profile_name(p));
  // Unlike most OpenSSL setters, this one returns 0 on success. The list is colon-separated, in
  // order of preference.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0) return base::fail("DTLS use_srtp: " + openssl_error());
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return base::fail("DTLS: " + openssl_error());
  t->ssl_ = ssl;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise read as end of file; with -1 it means "try again later",
  // and the handshake waits for the next datagram.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  // Ownership of both BIOs passes to the SSL object; in_ and out_ are borrowed pointers from here
  // on.
  SSL_set_bio(ssl, in, out);
  t->in_ = in;
  t->out_ = out;
  // A memory BIO knows no path MTU, so OpenSSL is told not to ask and gets a fixed size to
  // fragment handshake messages to.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_timer_cb(ssl, retransmit_timer);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_link_mtu(ssl, kMtu);
  if (role == Role::Client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  return t;
}

DtlsTransport::~DtlsTransport() {
  SSL_free(S(ssl_));  // frees both BIOs
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void DtlsTransport::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  timeout_.reset();
}

void DtlsTransport::start(Clock::time_point now) {
  if (started_) return;
  started_ = true;
  if (role_ == Role::Client) step(now);
}

void DtlsTransport::receive(std::span<const uint8_t> d, Clock::time_point now) {
  if (failed() || d.empty()) return;
  // A datagram may come before start(); a later start() then does nothing, as step already drives
  // the handshake.
  started_ = true;
  BIO_write(static_cast<BIO*>(in_), d.data(), int(d.size()));
  step(now);
}

void DtlsTransport::handle_timeout(Clock::time_point now) {
  if (failed() || connected_ || !timeout_ || now < *timeout_) return;
  // Retransmission only writes into the outgoing BIO; the step that follows turns it into
  // datagrams.
  if (DTLSv1_handle_timeout(S(ssl_)) < 0) fail("DTLS: handshake timed out");
  step(now);
}

void DtlsTransport::update_timeout(Clock::time_point now) {
  timeval tv{};
  // OpenSSL gives the time remaining, not a deadline, hence the addition to now.
  if (!connected_ && DTLSv1_get_timeout(S(ssl_), &tv))
    timeout_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  else
    timeout_.reset();
}

void DtlsTransport::step(Clock::time_point now) {
  SSL* ssl = S(ssl_);
  if (!connected_) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      // This call returns a reference of our own, which must be freed; X509_free accepts null.
      X509* peer = SSL_get1_peer_certificate(ssl);
      std::string got = peer ? fingerprint_of(peer) : std::string();
      X509_free(peer);
      auto* sel = SSL_get_selected_srtp_profile(ssl);
      std::optional<SrtpProfile> profile;
      if (sel) profile = profile_of(sel->id);
      if (!same_fingerprint(got, remote_fingerprint_)) {
        fail("DTLS: the remote certificate does not match the fingerprint of its SDP");
      } else if (!profile) {
        fail("DTLS: no common SRTP profile");
      } else {
        size_t kl = master_key_length(*profile), sl = master_salt_length(*profile);
        std::vector<uint8_t> km(2 * (kl + sl));
        // The label's length excludes its terminating zero, which must not enter the key
        // derivation or the two sides would get different keys.
        if (SSL_export_keying_material(ssl, km.data(), km.size(), kExporterLabel, sizeof kExporterLabel - 1, nullptr,
                                       0, 0) != 1) {
          fail("DTLS keying material: " + openssl_error());
        } else {
          // Layout: client key, server key, client salt, server salt.
          auto part = [&](size_t key_off, size_t salt_off) {
            std::vector<uint8_t> v(km.begin() + key_off, km.begin() + key_off + kl);
            v.insert(v.end(), km.begin() + salt_off, km.begin() + salt_off + sl);
            return v;
          };
          // With a 16-byte key and a 14-byte salt, km has 60 bytes: the keys start at 0 and 16,
          // the salts at 32 and 46. Each part is a key followed by its salt.
          auto client = part(0, 2 * kl), server = part(kl, 2 * kl + sl);
          bool is_client = role_ == Role::Client;
          keys_ = SrtpKeys{*profile, is_client ? client : server, is_client ? server : client};
          connected_ = true;
          OPENSSL_cleanse(km.data(), km.size());
        }
      }
    } else {
      // Wanting more input is the normal result between flights; only other errors end the
      // handshake.
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("DTLS handshake: " + openssl_error());
    }
  } else {
    // After the handshake only alerts and retransmitted flights arrive; no data channel.
    unsigned char buf[2048];
    // Reading makes OpenSSL process the records, including answers to a repeated last flight;
    // application data is discarded.
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0) {
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) fail("DTLS: closed by the remote side");
      else if (e != SSL_ERROR_WANT_READ) ERR_clear_error();
    }
  }
  // Pack the written records into datagrams no larger than the MTU, on record boundaries.
  BIO* out = static_cast<BIO*>(out_);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  if (n > 0) {
    std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(data), size_t(n));
    std::vector<uint8_t> dgram;
    size_t i = 0;
    while (i + 13 <= all.size()) {
      // A DTLS record has a 13-byte header whose last two bytes hold the body length: 0x01, 0x2C
      // means 300, so the record takes 313 bytes.
      size_t len = 13 + (size_t(all[i + 11]) << 8 | all[i + 12]);
      if (i + len > all.size()) break;
      // Records of 700, 400 and 300 bytes become datagrams of 1100 and 300. The clear() gives the
      // moved-from vector a defined empty state for reuse.
      if (!dgram.empty() && dgram.size() + len > kMtu) outgoing_.push_back(std::move(dgram)), dgram.clear();
      dgram.insert(dgram.end(), all.begin() + i, all.begin() + i + len);
      i += len;
    }
    if (!dgram.empty()) outgoing_.push_back(std::move(dgram));
    (void)BIO_reset(out);
  }
  // Comes last because the OpenSSL calls above can start, stop or lengthen the retransmission
  // timer.
  update_timeout(now);
}

// The exchange leaves the queue empty, so each datagram is handed out once.
std::vector<std::vector<uint8_t>> DtlsTransport::take_outgoing() { return std::exchange(outgoing_, {}); }

}  // namespace webrtc
