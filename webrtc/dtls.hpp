// DTLS 1.2 through OpenSSL memory BIOs: a self-signed ECDSA certificate per peer, the
// remote certificate checked against the SHA-256 fingerprint its SDP announced, use_srtp
// with the three profiles meetings allow, and the SRTP keys exported once connected.
// Records come from the network.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "webrtc/srtp.hpp"

namespace webrtc {

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();
  // "sha-256 AB:CD:…" as the SDP's fingerprint attribute carries it.
  const std::string& fingerprint() const { return fingerprint_; }
  void* key() const { return key_; }
  void* x509() const { return x509_; }

 private:
  DtlsCertificate() = default;
  void* key_ = nullptr;
  void* x509_ = nullptr;
  std::string fingerprint_;
};

struct SrtpKeys {
  SrtpProfile profile;
  std::vector<uint8_t> local;   // master key and salt this side protects with
  std::vector<uint8_t> remote;  // and the other side's
};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  using Clock = std::chrono::steady_clock;

  // `profiles` in order of preference; the client offers them, the server picks.
  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<DtlsCertificate> cert, Role role,
                                                       std::string remote_fingerprint,
                                                       std::vector<SrtpProfile> profiles);
  ~DtlsTransport();

  Role role() const { return role_; }
  // Starts the handshake (the client sends its hello); the server waits for it.
  void start(Clock::time_point now);
  // One received datagram of DTLS records.
  void receive(std::span<const uint8_t> datagram, Clock::time_point now);
  // Retransmits when the handshake timer ran out.
  void handle_timeout(Clock::time_point now);
  std::optional<Clock::time_point> next_timeout() const { return timeout_; }
  // Datagrams to send, oldest first.
  std::vector<std::vector<uint8_t>> take_outgoing();

  bool connected() const { return connected_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Once connected: the negotiated profile and the keys of both directions.
  const std::optional<SrtpKeys>& keys() const { return keys_; }

 private:
  DtlsTransport() = default;
  void step(Clock::time_point now);
  void fail(std::string why);
  void update_timeout(Clock::time_point now);

  Role role_ = Role::Client;
  std::shared_ptr<DtlsCertificate> cert_;
  std::string remote_fingerprint_;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  void* in_ = nullptr;   // network -> OpenSSL
  void* out_ = nullptr;  // OpenSSL -> network
  bool started_ = false, connected_ = false;
  std::string error_;
  std::optional<Clock::time_point> timeout_;
  std::optional<SrtpKeys> keys_;
  std::vector<std::vector<uint8_t>> outgoing_;
};

// The SHA-256 fingerprint text of DER certificate bytes, for tests and checks.
std::string fingerprint_of_der(std::span<const uint8_t> der);

}  // namespace webrtc
