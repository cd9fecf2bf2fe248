// SRTP and SRTCP sessions on libsrtp2, one per direction, with replay protection on the
// receiving side. Packets to unprotect come from the network.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace webrtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm, AeadAes256Gcm };

std::string_view profile_name(SrtpProfile p);  // as DTLS use_srtp names it
size_t master_key_length(SrtpProfile p);
size_t master_salt_length(SrtpProfile p);

// Installs the process-wide cryptography (libsrtp and OpenSSL set-up) once; later calls
// return the first call's result.
Status install_crypto_provider();
// How many times the provider was really installed in this process (0 or 1).
int crypto_provider_installs();

// The room protect_rtp needs past a packet's end: a packet built with it is not moved.
inline constexpr size_t kSrtpProtectRoom = 144;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  // `key_and_salt` is the master key followed by the master salt.
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, std::span<const uint8_t> key_and_salt,
                                                     Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Work in place: the vector grows by the tag when protecting and shrinks when unprotecting.
  Status protect_rtp(std::vector<uint8_t>& packet);
  Status unprotect_rtp(std::vector<uint8_t>& packet);
  // The same on bytes the caller owns: decrypted where they lie, the length without the
  // tag returned.
  Result<size_t> unprotect_rtp(std::span<uint8_t> packet);
  Status protect_rtcp(std::vector<uint8_t>& packet);
  Status unprotect_rtcp(std::vector<uint8_t>& packet);

 private:
  explicit SrtpSession(void* s) : session_(s) {}
  void* session_;
};

}  // namespace webrtc
