/*
 * Runs real TLS handshakes between the client settings from tls::client_config and a plain OpenSSL
 * server, to show that the gateway is judged by its key pin and to record what the server sees.
 * The handshake helper drives both ends of a socket pair, the server on its own thread, and
 * returns the client's status with the server's observations. Configuration errors are tested
 * without a connection.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "tunnel/proto/tls.hpp"

namespace {

std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

pin::Identity make_identity() {
  auto g = pin::Identity::generate("device-under-test");
  if (!g) throw std::runtime_error(g.error().text());
  return g->identity;
}

// A certificate no authority would accept: expired, another host name, an unknown issuer.
pin::Identity make_bad_cert_identity() {
  // The certificate is signed with its own key but names another issuer, and its validity ran from
  // two days ago to one day ago. Ordinary chain, date and name checks would thus refuse it, so a
  // successful handshake can only rest on the pin.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), -86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("wrong.example"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Nobody's CA"), -1, -1, 0);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  pin::Identity id;
  // i2d_X509 with a null output only returns the length; the second call writes the bytes and
  // advances the pointer it is given, hence the separate p.
  id.cert_der.resize(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = id.cert_der.data();
  i2d_X509(x, &p);
  id.key_der.resize(static_cast<std::size_t>(i2d_PrivateKey(key, nullptr)));
  p = id.key_der.data();
  i2d_PrivateKey(key, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

// Filled in by the server thread and read after the join, so it needs no lock. The defaults remain
// when the handshake fails, apart from alpn_offered, which is recorded during it.
struct Seen {
  bool handshake_ok = false;
  int version = 0;
  std::string sni;
  std::string alpn_offered;
  base::Bytes client_cert;
};

// One TLS handshake between our client settings and a plain OpenSSL server.
struct Outcome {
  Status client;
  Seen server;
};

Outcome handshake(const tls::ClientConfig& cfg, const pin::Identity& server_id, int server_max = TLS1_3_VERSION) {
  std::signal(SIGPIPE, SIG_IGN);  // a refused peer's socket closes under the other side's writes
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  Seen seen;
  // Both SSL_accept and SSL_connect block waiting for the other side, so they can't share a
  // thread.
  std::thread server([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, server_max);
    SSL_CTX_use_certificate_ASN1(ctx, int(server_id.cert_der.size()), server_id.cert_der.data());
    const unsigned char* kp = server_id.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, long(server_id.key_der.size()));
    SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    // The callback accepts whatever certificate the client presents, since the tests compare it
    // afterwards, while the flags still make a client without one fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
          // The client's list is a run of entries, each a length byte followed by the name. The
          // raw list is kept so that a test can count entries, and the first entry is selected:
          // its name starts at in + 1 and is in[0] bytes long.
          static_cast<Seen*>(arg)->alpn_offered.assign(reinterpret_cast<const char*>(in), inlen);
          *out = in + 1;
          *outlen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        &seen);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      seen.version = SSL_version(ssl);
      if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = n;
      if (X509* c = SSL_get1_peer_certificate(ssl)) {
        seen.client_cert.resize(static_cast<std::size_t>(i2d_X509(c, nullptr)));
        unsigned char* p = seen.client_cert.data();
        i2d_X509(c, &p);
        X509_free(c);
      }
      char b;
      SSL_read(ssl, &b, 1);  // lets the client's handshake finish before the socket closes
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fds[1]);
  });
  SSL* ssl = SSL_new(cfg.native());
  Status client = cfg.prepare(ssl);
  SSL_set_fd(ssl, fds[0]);
  // If prepare failed, the connect is skipped and its error is what the caller gets.
  if (client && SSL_connect(ssl) != 1) client = base::fail(tls::openssl_error("handshake failed"));
  // Under TLS 1.3 SSL_connect can return before the server has processed the client's last
  // messages; this byte is what the server's SSL_read waits for.
  if (client) SSL_write(ssl, "x", 1);
  SSL_free(ssl);
  // Closed before the join: a server still waiting in SSL_accept or SSL_read then gets an end of
  // stream, where the join would otherwise hang.
  close(fds[0]);
  server.join();
  return {client, seen};
}

TEST(TunnelTls, GatewayIsTrustedByItsKeyPinOnly) {
  const pin::Identity device = make_identity();
  const pin::Identity gateway = make_identity();
  const pin::Identity odd_cert = make_bad_cert_identity();
  // A SHA-256 over the entire certificate, used below as a pin that must not match, so that
  // pinning stays tied to the key.
  pin::Fp whole_der;
  SHA256(gateway.cert_der.data(), gateway.cert_der.size(), whole_der.data());
  struct Case {
    std::string name;
    std::vector<pin::Fp> pins;
    const pin::Identity* server;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"pinned key", {make_identity().fingerprint(), gateway.fingerprint()}, &gateway, true},
      {"expired, other name, unknown issuer, pinned key", {odd_cert.fingerprint()}, &odd_cert, true},
      {"key not pinned", {device.fingerprint()}, &gateway, false},
      {"no pins", {}, &gateway, false},
      {"pin of the whole certificate", {whole_der}, &gateway, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = tls::client_config(device, c.pins);
    ASSERT_TRUE(cfg) << err(cfg);
    const Outcome o = handshake(*cfg, *c.server);
    EXPECT_EQ(o.client.has_value(), c.accepted) << err(o.client);
    if (!c.accepted) {
      // Asking for this text makes sure the refusal came from certificate verification and not
      // from some unrelated handshake failure.
      EXPECT_NE(err(o.client).find("certificate verify failed"), std::string::npos) << err(o.client);
      EXPECT_FALSE(o.server.handshake_ok);
    }
  }
}

TEST(TunnelTls, ServerSeesTls13AlpnSniAndTheDeviceCertificate) {
  const pin::Identity device = make_identity();
  const pin::Identity gateway = make_identity();
  auto cfg = tls::client_config(device, {gateway.fingerprint()});
  ASSERT_TRUE(cfg) << err(cfg);
  const Outcome o = handshake(*cfg, gateway);
  ASSERT_TRUE(o.client) << err(o.client);
  ASSERT_TRUE(o.server.handshake_ok);
  EXPECT_EQ(o.server.version, TLS1_3_VERSION);
  EXPECT_EQ(o.server.sni, "od-gateway");
  // 0x0b is 11, the length of "od-tunnel/1"; a second offered protocol would add bytes after it.
  EXPECT_EQ(o.server.alpn_offered, std::string("\x0bod-tunnel/1"));  // one entry only
  EXPECT_EQ(o.server.client_cert, device.cert_der);
  EXPECT_NE(tls::debug(cfg->verifier()).find("PinnedServerVerifier { pins: [" + pin::fp_to_string(gateway.fingerprint()) + "], algs: ["),
            std::string::npos);

  // A gateway that stops at TLS 1.2 has no version in common with us.
  const Outcome old = handshake(*cfg, gateway, TLS1_2_VERSION);
  EXPECT_FALSE(old.client);
  EXPECT_FALSE(old.server.handshake_ok);
}

TEST(TunnelTls, UnusableClientIdentityIsAConfigurationError) {
  const pin::Identity a = make_identity();
  const pin::Identity b = make_identity();
  // Each half is valid by itself, but the key belongs to another certificate. The empty pin list
  // is not what fails here: the table above builds a configuration without pins successfully.
  pin::Identity mixed{a.cert_der, b.key_der};
  EXPECT_NE(err(tls::client_config(mixed, {})).find("mismatch"), std::string::npos) << err(tls::client_config(mixed, {}));
  pin::Identity garbage{a.cert_der, base::Bytes{1, 2, 3}};
  EXPECT_FALSE(tls::client_config(garbage, {}));
  pin::Identity no_cert{base::Bytes{0x30, 0x00}, a.key_der};
  EXPECT_FALSE(tls::client_config(no_cert, {}));
}

}  // namespace
