/*
 * Connects two DTLS endpoints in memory and checks that the keys they export work for SRTP.
 * make_pair builds the two ends, each told which certificate fingerprint to expect, and run
 * carries datagrams between them by hand until both are connected, one fails or its rounds run
 * out. The first test then feeds the exported keys to SRTP sessions; the others lose a datagram or
 * give the ends input they must refuse. No socket is involved, but waiting out a lost datagram
 * takes real time.
 */
#include "webrtc/dtls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "webrtc/classify.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/srtp.hpp"

namespace {

using namespace webrtc;
using Clock = DtlsTransport::Clock;

struct Pair {
  std::unique_ptr<DtlsTransport> client, server;
};

// With wrong_fingerprint the client expects the fingerprint of a third certificate while the
// server still expects the client's real one, so the mismatch is on the client's side alone.
Pair make_pair(std::vector<SrtpProfile> client_profiles, std::vector<SrtpProfile> server_profiles,
               bool wrong_fingerprint = false) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  EXPECT_TRUE(cc && sc);
  auto other = DtlsCertificate::generate();
  std::string server_fp = wrong_fingerprint ? (*other)->fingerprint() : (*sc)->fingerprint();
  auto c = DtlsTransport::create(*cc, DtlsTransport::Role::Client, server_fp, client_profiles);
  auto s = DtlsTransport::create(*sc, DtlsTransport::Role::Server, (*cc)->fingerprint(), server_profiles);
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

// Moves datagrams both ways until nothing is left; `drop` loses the n-th datagram.
void run(Pair& p, int drop = -1) {
  auto t = Clock::now();
  p.client->start(t);
  p.server->start(t);
  int n = 0;
  // The bound ends a handshake that cannot finish. That is not reported here, so callers check the
  // state themselves.
  for (int round = 0; round < 50 && !(p.client->connected() && p.server->connected()); ++round) {
    bool moved = false;
    for (auto& d : p.client->take_outgoing()) {
      moved = true;
      EXPECT_EQ(classify(d), DatagramKind::Dtls);
      EXPECT_LE(d.size(), 1200u);
      // n numbers the datagrams of both directions in one sequence, so 0 is the client's first and
      // the default of -1 matches none. A dropped datagram still counts as moved, so the wait
      // below starts in a later, silent round.
      if (n++ != drop) p.server->receive(d, t);
    }
    for (auto& d : p.server->take_outgoing()) {
      moved = true;
      if (n++ != drop) p.client->receive(d, t);
    }
    if (p.client->failed() || p.server->failed()) return;
    if (!moved) {  // a lost flight: OpenSSL's timer runs on the real clock
      // The wait doubles with the round, 120 ms at round 0 and 480 ms at round 2, and stays at
      // 1920 ms from round 4 on. t is read again afterwards so that the timers see the time that
      // has passed.
      std::this_thread::sleep_for(std::chrono::milliseconds(120 << std::min(round, 4)));
      t = Clock::now();
      p.client->handle_timeout(t);
      p.server->handle_timeout(t);
    }
  }
}

TEST(Dtls, HandshakeAgreesOnEachProfileAndCrossedKeysProtectBothWays) {
  for (auto profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm}) {
    // The client offers all three; the server allows only the one under test.
    auto p = make_pair({SrtpProfile::AeadAes256Gcm, SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
                       {profile});
    run(p);
    ASSERT_TRUE(p.client->connected()) << p.client->error();
    ASSERT_TRUE(p.server->connected()) << p.server->error();
    const auto& ck = *p.client->keys();
    const auto& sk = *p.server->keys();
    EXPECT_EQ(ck.profile, profile);
    EXPECT_EQ(sk.profile, profile);
    EXPECT_EQ(ck.local, sk.remote);
    EXPECT_EQ(ck.remote, sk.local);
    // Without this, an export that gave both directions the same bytes would pass the two crossed
    // checks above.
    EXPECT_NE(ck.local, ck.remote);
    EXPECT_EQ(ck.local.size(), master_key_length(profile) + master_salt_length(profile));

    auto tx = SrtpSession::create(profile, ck.local, SrtpSession::Direction::Outbound);
    auto rx = SrtpSession::create(profile, sk.remote, SrtpSession::Direction::Inbound);
    ASSERT_TRUE(tx && rx) << (tx ? rx.error().text() : tx.error().text());
    RtpHeader h;
    h.payload_type = 111;
    h.ssrc = 99;
    std::vector<uint8_t> payload(160, 0x5A);
    for (uint16_t seq = 0; seq < 5; ++seq) {
      h.seq = seq;
      auto plain = build_rtp(h, payload);
      // Protecting and unprotecting rewrite the buffer in place, so plain keeps the original for
      // comparison and copy, below, the sealed packet for the replay.
      auto pkt = plain;
      ASSERT_TRUE((*tx)->protect_rtp(pkt));
      EXPECT_NE(pkt, plain);
      auto copy = pkt;
      ASSERT_TRUE((*rx)->unprotect_rtp(pkt));
      EXPECT_EQ(pkt, plain);
      // The same packet again is a replay; a flipped bit fails authentication.
      auto again = copy;
      EXPECT_FALSE((*rx)->unprotect_rtp(again));
    }
    // The loop ended at sequence number 4, so 10 is new and the refusal cannot come from replay
    // protection. Byte 20 lies beyond the 12-byte fixed RTP header.
    h.seq = 10;
    auto bad = build_rtp(h, payload);
    ASSERT_TRUE((*tx)->protect_rtp(bad));
    bad[20] ^= 1;
    EXPECT_FALSE((*rx)->unprotect_rtp(bad));
    std::vector<uint8_t> rtcp;
    append_rtcp(rtcp, Pli{1, 99});
    auto sealed = rtcp;
    ASSERT_TRUE((*tx)->protect_rtcp(sealed));
    ASSERT_TRUE((*rx)->unprotect_rtcp(sealed));
    EXPECT_EQ(sealed, rtcp);
  }
  // Six transports and six SRTP sessions exist by now over the three passes, yet the provider must
  // have been installed once.
  EXPECT_EQ(crypto_provider_installs(), 1);
}

TEST(Dtls, ALostFlightIsRetransmittedAfterTheTimer) {
  // Each pass loses a single datagram, so whatever is sent again gets through.
  for (int drop : {0, 1, 2}) {
    auto p = make_pair({SrtpProfile::AeadAes128Gcm}, {SrtpProfile::AeadAes128Gcm});
    run(p, drop);
    EXPECT_TRUE(p.client->connected() && p.server->connected()) << drop << p.client->error() << p.server->error();
  }
}

TEST(Dtls, AFingerprintThatDiffersGivesNoKeysAndAClearFailure) {
  auto p = make_pair({SrtpProfile::AeadAes128Gcm}, {SrtpProfile::AeadAes128Gcm}, true);
  run(p);
  // Just the client is checked, as it holds the wrong fingerprint; how far the server got is left
  // open.
  EXPECT_FALSE(p.client->connected());
  EXPECT_FALSE(p.client->keys());
  EXPECT_NE(p.client->error().find("does not match the fingerprint"), std::string::npos) << p.client->error();
}

TEST(Dtls, NoCommonProfileFails) {
  auto p = make_pair({SrtpProfile::Aes128CmSha1_80}, {SrtpProfile::AeadAes256Gcm});
  run(p);
  // Either side may be the one that notices, so the test asks for one failure and not for a
  // particular one.
  EXPECT_FALSE(p.client->connected() && p.server->connected());
  EXPECT_TRUE(p.client->failed() || p.server->failed());
}

TEST(Dtls, GarbageRecordsDoNotCrashAndRefuseBadFingerprintText) {
  auto p = make_pair({SrtpProfile::AeadAes128Gcm}, {SrtpProfile::AeadAes128Gcm});
  auto t = Clock::now();
  // 22 is the content type of a DTLS handshake record, so the first byte looks right while the
  // rest does not: the length field reads 0x1616, or 5654 bytes, in a datagram of 300. Both inputs
  // arrive before start was called.
  std::vector<uint8_t> junk(300, 22);
  p.server->receive(junk, t);
  p.server->receive({}, t);
  EXPECT_FALSE(p.server->connected());
  auto cert = DtlsCertificate::generate();
  EXPECT_FALSE(DtlsTransport::create(*cert, DtlsTransport::Role::Client, "md5 00:11", {SrtpProfile::AeadAes128Gcm}));
}

}  // namespace
