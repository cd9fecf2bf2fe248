// The agent's TLS client settings: TLS 1.3 only, the gateway trusted by the
// pins of its key (no authorities, no names), the device certificate as client
// certificate, ALPN "od-tunnel/1", no session resumption.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tunnel/proto/pin.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tls {

inline constexpr std::string_view kAlpn = "od-tunnel/1";
inline constexpr std::string_view kServerName = "od-gateway";

struct PinnedServerVerifier {
  std::vector<pin::Fp> pins;
  std::vector<std::string> algs;  // signature algorithms the library offers
};
std::string debug(const PinnedServerVerifier& v);

// The decision on the gateway's end-entity certificate; nothing else in the chain counts.
Status verify_server_cert(const PinnedServerVerifier& v, base::ByteView cert_der);

class ClientConfig {
 public:
  ssl_ctx_st* native() const;
  const PinnedServerVerifier& verifier() const;
  // Sets the server name on a connection made from this configuration.
  Status prepare(ssl_st* ssl) const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

Result<ClientConfig> client_config(const pin::Identity& identity, std::vector<pin::Fp> pins);

// The gateway's side: TLS 1.3 only, its own identity, a client certificate
// required but not judged here (the caller looks its pin up), ALPN "od-tunnel/1".
struct ServerConfig {
  std::shared_ptr<ssl_ctx_st> ctx;
  ssl_ctx_st* native() const { return ctx.get(); }
};
Result<ServerConfig> gateway_config(const pin::Identity& identity);
// The gateway refuses a device after the handshake: TLS 1.3 has no public way to
// send access_denied from the certificate check, so the gateway seals that alert
// itself as its first application record. `watch_server_secret` before the
// handshake keeps the secret the record needs in `slot`.
void watch_server_secret(ssl_st* ssl, std::string* slot);
Result<base::Bytes> access_denied_record(ssl_st* ssl, const std::string& secret_hex);

// The pin of the certificate the peer presented.
Result<pin::Fp> peer_pin(ssl_st* ssl);

// The text of the last OpenSSL error, for the caller's context.
std::string openssl_error(std::string_view fallback);

}  // namespace tls
