/*
 * Checks the STUN codec against the RFC 5769 sample messages, then by encoding a message and
 * parsing it back, then by damaging encoded ones. Parsing and authentication are separate steps:
 * stun::parse reads the structure, and stun::integrity_ok checks the raw bytes against a password.
 * The last test covers webrtc::classify, which sorts datagrams by kind before a parser sees them.
 */
#include "net/stun.hpp"

#include <gtest/gtest.h>

#include "webrtc/classify.hpp"

namespace {

using namespace p2p;

// Turns hex text into bytes, holding the first digit of a pair in hi until the second arrives, so
// spaces may fall anywhere. Only lower-case digits count: other characters are skipped, and an
// unpaired last digit is dropped.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, integrity and fingerprint.
const auto kRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
// RFC 5769 2.2: an IPv4 response with XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const auto kResponse = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
constexpr const char* kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunCodec, Rfc5769SampleRequest) {
  const auto& req = kRequest;
  auto m = stun::parse(req);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(m->has_integrity);
  // Takes the received bytes and not the parsed message, because the HMAC covers the exact
  // encoding, padding included.
  EXPECT_TRUE(stun::integrity_ok(req, kPassword));
  EXPECT_FALSE(stun::integrity_ok(req, "wrong password"));
  EXPECT_EQ(m->type, stun::kBindingRequest);
  // The attribute's length is 9; the three 0x20 bytes that pad it to 12 must not show up in the
  // text.
  EXPECT_EQ(m->text(stun::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->u32(stun::kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->u64(stun::kIceControlled), 0x932ff9b151263b36ull);
}

TEST(StunCodec, Rfc5769SampleResponse) {
  auto m = stun::parse(kResponse);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::integrity_ok(kResponse, kPassword));
  // Port and address are XORed with the magic cookie 0x2112a442: 0xa147 ^ 0x2112 = 0x8055 = 32853,
  // and 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is 192.0.2.1.
  auto a = m->xor_address();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "192.0.2.1:32853");
}

TEST(StunCodec, EncodeParsesBackWithIntegrityAndFingerprint) {
  stun::Message m;
  m.type = stun::kBindingRequest;
  m.id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.add_text(stun::kUsername, "abc:de");  // odd length: padded
  m.add_u32(stun::kPriority, 12345);
  m.add(stun::kUseCandidate, {});
  m.add_xor_address(Ipv4Address{{10, 1, 2, 3}, 5000});
  auto wire = stun::encode(m, "secret", true);
  EXPECT_TRUE(webrtc::classify(wire) == webrtc::DatagramKind::Stun);
  auto back = stun::parse(wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_fingerprint);
  EXPECT_TRUE(stun::integrity_ok(wire, "secret"));
  EXPECT_EQ(back->text(stun::kUsername), "abc:de");
  EXPECT_EQ(back->u32(stun::kPriority), 12345u);
  EXPECT_TRUE(back->find(stun::kUseCandidate));
  EXPECT_EQ(back->xor_address()->text(), "10.1.2.3:5000");
  EXPECT_EQ(back->id, m.id);
}

TEST(StunCodec, DamagedMessagesAreRefusedOrFailIntegrity) {
  stun::Message m;
  m.type = stun::kBindingRequest;
  m.add_text(stun::kUsername, "a:b");
  auto wire = stun::encode(m, "pw", true);
  // Any flipped bit is refused, or fails the integrity, or leaves no fingerprint (a renamed
  // FINGERPRINT is an unknown attribute after the integrity, which the agent refuses).
  for (size_t i = 20; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x01;
    auto p = stun::parse(bad);
    if (p && p->has_fingerprint) {
      EXPECT_FALSE(stun::integrity_ok(bad, "pw")) << i;
    }
  }
  // Without a fingerprint a flipped username byte still parses, but its integrity fails.
  auto plain = stun::encode(m, "pw", false);
  // Offset 24 is the first username byte, after 20 bytes of message header and 4 of attribute
  // header; the flip turns 'a' into 'A'.
  plain[24] ^= 0x20;
  ASSERT_TRUE(stun::parse(plain));
  EXPECT_FALSE(stun::integrity_ok(plain, "pw"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto truncated = wire;
  truncated.resize(wire.size() - 4);
  // With neither integrity nor fingerprint the message is 28 bytes long, so the length of 0x40 =
  // 64 set below runs well past its end.
  auto long_attr = stun::encode(m, std::nullopt, false);
  long_attr[23] = 0x40;  // username length past the end
  std::vector<Case> cases{{"short", {0, 1, 0, 0}},
                          {"truncated", truncated},
                          {"attribute past end", long_attr},
                          {"rtp-like first byte", std::vector<uint8_t>(20, 0x80)}};
  for (const auto& c : cases) EXPECT_FALSE(stun::parse(c.bytes)) << c.name;
}

TEST(Classify, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> d;
    webrtc::DatagramKind kind;
  };
  using K = webrtc::DatagramKind;
  std::vector<uint8_t> rtp(12, 0);
  rtp[0] = 0x80;
  rtp[1] = 96;
  std::vector<uint8_t> rtcp(8, 0);
  rtcp[0] = 0x81;
  rtcp[1] = 201;
  std::vector<uint8_t> dtls(13, 0);
  dtls[0] = 22;
  // Length counts as well as the first byte: 20 zero bytes are STUN even without the magic cookie,
  // but 5 are unknown. RTP and RTCP share their first-byte range and differ by the second byte, 96
  // against 201. First bytes 70 and 200 belong to no kind, and an empty datagram must be handled
  // without reading a byte.
  std::vector<Case> cases{{{}, K::Unknown},          {std::vector<uint8_t>(20, 0), K::Stun},
                          {std::vector<uint8_t>(5, 0), K::Unknown}, {dtls, K::Dtls},
                          {rtp, K::Rtp},             {rtcp, K::Rtcp},
                          {std::vector<uint8_t>(30, 70), K::Unknown}, {std::vector<uint8_t>(30, 200), K::Unknown}};
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(webrtc::classify(cases[i].d), cases[i].kind) << i;
}

}  // namespace
