/*
 * Encrypts and checks RTP and RTCP packets in their own buffers through libsrtp.
 * SrtpSession::create runs install_crypto_provider, tests the key length, fills a libsrtp policy
 * from the profile and hands the handle to the new session. The protect calls enlarge the vector
 * first and then cut it to the length libsrtp reports; the unprotect calls only cut. Errors of the
 * session calls pass through check, which turns the code into a Status.
 */
#include "webrtc/srtp.hpp"

#include <srtp2/srtp.h>

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>

namespace webrtc {
namespace {

std::atomic<int> g_installs{0};
// Callers reserve by the header's constant while protect_rtp grows by libsrtp's, so a library with
// another trailer size must stop the build.
static_assert(kSrtpProtectRoom == SRTP_MAX_TRAILER_LEN);
constexpr size_t kSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;  // the SRTCP index comes on top

void set_policy(SrtpProfile p, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_rtp_default(&rtp);
      srtp_crypto_policy_set_rtcp_default(&rtcp);
      break;
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtcp);
      break;
    case SrtpProfile::AeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtcp);
      break;
  }
}

Status check(srtp_err_status_t e, const char* what) {
  if (e == srtp_err_status_ok) return base::ok();
  const char* why = e == srtp_err_status_replay_fail || e == srtp_err_status_replay_old ? "replayed packet"
                    : e == srtp_err_status_auth_fail                                     ? "authentication failed"
                                                                                         : "libsrtp error";
  return base::fail(std::string(what) + ": " + why + " (" + std::to_string(int(e)) + ")");
}

}  // namespace

std::string_view profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
  }
  return "";
}

// Key and salt together come to 30, 28 and 44 bytes in the order of the enum; create accepts
// exactly that sum.
size_t master_key_length(SrtpProfile p) { return p == SrtpProfile::AeadAes256Gcm ? 32 : 16; }
size_t master_salt_length(SrtpProfile p) { return p == SrtpProfile::Aes128CmSha1_80 ? 14 : 12; }

Status install_crypto_provider() {
  static std::once_flag once;
  static Status result;
  // Concurrent first callers wait here until the result is written, so it can be read below
  // without a lock. A failed start is kept and not tried again.
  std::call_once(once, [] {
    OPENSSL_init_crypto(0, nullptr);
    if (auto e = srtp_init(); e != srtp_err_status_ok) {
      result = base::fail("libsrtp cannot start (" + std::to_string(int(e)) + ")");
      return;
    }
    ++g_installs;
  });
  return result;
}

int crypto_provider_installs() { return g_installs.load(); }

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, std::span<const uint8_t> key_and_salt,
                                                         Direction direction) {
  if (auto s = install_crypto_provider(); !s) return std::unexpected(s.error());
  if (key_and_salt.size() != master_key_length(profile) + master_salt_length(profile))
    return base::fail("SRTP master key of the wrong length");
  srtp_policy_t policy{};
  set_policy(profile, policy.rtp, policy.rtcp);
  // A wildcard instead of one SSRC lets a single session carry the different streams of its
  // direction.
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::vector<uint8_t> key(key_and_salt.begin(), key_and_salt.end());
  // The policy only points at this copy, so the copy must live until srtp_create has returned.
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // a sender may send the very same packet again
  srtp_t session = nullptr;
  if (auto s = check(srtp_create(&session, &policy), "SRTP session"); !s) return std::unexpected(s.error());
  OPENSSL_cleanse(key.data(), key.size());
  return std::unique_ptr<SrtpSession>(new SrtpSession(session));
}

SrtpSession::~SrtpSession() { srtp_dealloc(static_cast<srtp_t>(session_)); }

Status SrtpSession::protect_rtp(std::vector<uint8_t>& p) {
  int len = int(p.size());
  // libsrtp writes the tag past the payload, so the room must exist before the call. A 100-byte
  // packet grows to 244 and, with the 10-byte tag of Aes128CmSha1_80, ends at 110; on failure it
  // goes back to 100.
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
  auto s = check(srtp_protect(static_cast<srtp_t>(session_), p.data(), &len), "SRTP protect");
  p.resize(s ? size_t(len) : p.size() - SRTP_MAX_TRAILER_LEN);
  return s;
}

Status SrtpSession::unprotect_rtp(std::vector<uint8_t>& p) {
  // The explicit span picks the overload below; passing p itself would call this function again
  // without end.
  auto len = unprotect_rtp(std::span<uint8_t>(p));
  if (!len) return std::unexpected(len.error());
  p.resize(*len);
  return base::ok();
}

Result<size_t> SrtpSession::unprotect_rtp(std::span<uint8_t> p) {
  // 12 bytes is the fixed RTP header.
  if (p.size() < 12) return base::fail("SRTP unprotect: packet too short");
  int len = int(p.size());
  if (auto s = check(srtp_unprotect(static_cast<srtp_t>(session_), p.data(), &len), "SRTP unprotect"); !s)
    return std::unexpected(s.error());
  return size_t(len);
}

Status SrtpSession::protect_rtcp(std::vector<uint8_t>& p) {
  int len = int(p.size());
  p.resize(p.size() + kSrtcpTrailer);
  auto s = check(srtp_protect_rtcp(static_cast<srtp_t>(session_), p.data(), &len), "SRTCP protect");
  p.resize(s ? size_t(len) : p.size() - kSrtcpTrailer);
  return s;
}

Status SrtpSession::unprotect_rtcp(std::vector<uint8_t>& p) {
  // 8 bytes cover the RTCP header and the sender's SSRC.
  if (p.size() < 8) return base::fail("SRTCP unprotect: packet too short");
  int len = int(p.size());
  auto s = check(srtp_unprotect_rtcp(static_cast<srtp_t>(session_), p.data(), &len), "SRTCP unprotect");
  if (s) p.resize(size_t(len));
  return s;
}

}  // namespace webrtc
