/*
 * Checks RTP and RTCP encoding by building packets, reading them back and comparing the result
 * with the input, then by damaging good packets one field at a time. The header cases and the
 * damaged RTP packets go through both parse_rtp and view_rtp, which must agree. RTCP packets are
 * appended to one compound buffer and must come back as the same list in order, with REMB compared
 * within its precision. Handwritten bytes cover feedback chunk forms and malformed input.
 */
#include "webrtc/rtp.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "webrtc/classify.hpp"
#include "webrtc/rtcp.hpp"

namespace {

using namespace webrtc;

TEST(Rtp, HeaderWithExtensionsRoundTrips) {
  struct Case {
    const char* name;
    std::vector<RtpExtension> ext;
  };
  // One extension form serves the whole packet. The one-byte form carries ids 1 to 14 and values
  // of 1 to 16 bytes, so a 16-byte mid still fits; a 17-byte value or id 20 needs the two-byte
  // form, which the 3-byte send time beside the long mid must then share.
  std::vector<Case> cases{
      {"none", {}},
      {"one-byte", {{kExtAudioLevel, {0x85}}, {kExtTransportSeq, {0x12, 0x34}}, {kExtMid, {'0'}}}},
      {"one-byte at 16 bytes", {{kExtMid, std::vector<uint8_t>(16, 'm')}}},
      {"two-byte: long value", {{kExtMid, std::vector<uint8_t>(17, 'x')}, {kExtAbsSendTime, {1, 2, 3}}}},
      {"two-byte: id 20", {{20, {9}}}},
  };
  std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    RtpHeader h;
    h.marker = true;
    h.payload_type = 111;
    h.seq = 65535;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 0x01020304;
    h.csrc = {7, 8};
    h.extensions = c.ext;
    auto wire = build_rtp(h, payload);
    // With the marker set the second byte is 0x80 | 111 = 239, which must not be taken for an RTCP
    // packet type such as 200 or 201.
    EXPECT_EQ(classify(wire), DatagramKind::Rtp) << c.name;
    auto p = parse_rtp(wire);
    ASSERT_TRUE(p) << c.name;
    EXPECT_TRUE(p->header.marker);
    EXPECT_EQ(p->header.payload_type, 111);
    EXPECT_EQ(p->header.seq, 65535);
    EXPECT_EQ(p->header.timestamp, 0xDEADBEEF);
    EXPECT_EQ(p->header.ssrc, 0x01020304u);
    EXPECT_EQ(p->header.csrc, h.csrc);
    EXPECT_EQ(p->header.extensions, c.ext) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), payload) << c.name;
    // The view reads the same without copying; each id finds its value, others none.
    auto v = view_rtp(wire);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(std::tuple(v->marker, v->payload_type, v->seq, v->timestamp, v->ssrc),
              std::tuple(true, uint8_t(111), uint16_t(65535), 0xDEADBEEFu, 0x01020304u));
    // Equal pointers show that both payloads point into wire and not into copies, so wire has to
    // outlive p and v.
    EXPECT_EQ(v->payload.data(), p->payload.data()) << c.name;
    for (const auto& e : c.ext) {
      auto value = v->extension(e.id);
      ASSERT_TRUE(value) << c.name << " id " << int(e.id);
      EXPECT_EQ(std::vector<uint8_t>(value->begin(), value->end()), e.data) << c.name;
    }
    EXPECT_FALSE(v->extension(kExtRtpStreamId)) << c.name;
    // Built in place from references: the same bytes, with the room asked for kept.
    std::vector<RtpExtensionRef> refs;
    for (const auto& e : c.ext) refs.push_back({e.id, e.data});
    std::vector<uint8_t> into{9, 9, 9};
    build_rtp_into(h, refs, payload, 144, into);
    EXPECT_EQ(into, wire) << c.name;
    EXPECT_GE(into.capacity(), into.size() + 144) << c.name;
  }
}

TEST(Rtp, BrokenPacketsAreRefused) {
  RtpHeader h;
  h.extensions = {{kExtMid, {'1'}}};
  // 12 bytes of fixed header, 4 of extension header, a 4-byte block at offset 16 and 3 of payload:
  // 23 in all. The damage below relies on these offsets: 15 CSRCs would need 60 bytes, 0x40
  // extension words 256, and a pad count of 200 exceeds the payload.
  auto good = build_rtp(h, std::vector<uint8_t>{1, 2, 3});
  auto version1 = good;
  version1[0] = (version1[0] & 0x3F) | 0x40;
  auto csrc_past_end = good;
  csrc_past_end[0] |= 0x0F;
  auto ext_past_end = good;
  ext_past_end[15] = 0x40;  // extension words
  auto pad_too_big = good;
  pad_too_big[0] |= 0x20;
  pad_too_big.back() = 200;
  // The pad count includes its own byte, so with the padding bit set a count of 0 cannot be valid.
  auto pad_zero = good;
  pad_zero[0] |= 0x20;
  pad_zero.back() = 0;
  auto element_past_end = good;
  element_past_end[16] = 0x4F;  // the mid claims 16 bytes in a 4-byte block
  for (auto* bad : {&version1, &csrc_past_end, &ext_past_end, &pad_too_big, &pad_zero, &element_past_end}) {
    EXPECT_FALSE(parse_rtp(*bad));
    EXPECT_FALSE(view_rtp(*bad));
  }
  EXPECT_FALSE(parse_rtp(std::vector<uint8_t>(11, 0x80)));
  EXPECT_FALSE(view_rtp(std::vector<uint8_t>(11, 0x80)));
  // Valid padding is taken off the payload.
  auto padded = good;
  padded[0] |= 0x20;
  padded.back() = 2;
  auto p = parse_rtp(padded);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 1u);
}

TEST(Rtp, SequenceNumbersUnwrapAcrossTheWrapAndStayMonotonic) {
  SeqUnwrapper u;
  uint64_t a = u.unwrap(65534);
  EXPECT_EQ(u.unwrap(65535), a + 1);
  EXPECT_EQ(u.unwrap(0), a + 2);
  EXPECT_EQ(u.unwrap(1), a + 3);
  EXPECT_EQ(u.unwrap(65535), a + 1);  // a late packet keeps its place
  EXPECT_EQ(u.unwrap(2), a + 4);
  // Jumps of nearly half the space stay forward.
  EXPECT_EQ(u.unwrap(uint16_t(2 + 30000)), a + 4 + 30000);
  EXPECT_EQ(*u.last(), a + 4 + 30000);
}

TEST(Rtcp, CompoundPacketRoundTrips) {
  ReportBlock rb{0x1111, 25, -3, 70000, 12, 0xABCD, 99};
  // The Nack list needs three pairs: 100 with 101 and 116, then 117, which is 17 past 100 and
  // outside its 16-bit mask, then 65535 with 3, which is 4 ahead across the wrap. The longer
  // TransportFeedback counts 12 statuses from 65530, so its numbers wrap too.
  std::vector<RtcpPacket> in{
      SenderReport{1, 0x0102030405060708ull, 90000, 10, 12000, {rb}},
      ReceiverReport{2, {rb, ReportBlock{3, 0, 400000, 1, 2, 3, 4}}},
      Nack{5, 6, {100, 101, 116, 117, 65535, 3}},
      Pli{7, 8},
      Fir{9, 10, 42},
      Remb{11, 2'500'000, {12, 13}},
      TransportFeedback{14, 15, 300, 0, 0, {}},
      // Small and large deltas, negative ones (reordered arrivals) and losses, across chunk edges.
      TransportFeedback{18, 19, 65530, 0xABCDEF, 7, {0, std::nullopt, 255, 256, -3, std::nullopt, 1000, 7, 32767,
                                                     -32768, std::nullopt, 1}},
      // CNAMEs of every length class against the word padding: 0, 1, 2 and 3 bytes of fill.
      Sdes{{{20, "ab"}, {21, "abc"}, {22, "abcd"}, {23, "abcde"}, {24, ""}}},
      Bye{{16, 17}},
  };
  std::vector<uint8_t> wire;
  for (const auto& p : in) append_rtcp(wire, p);
  EXPECT_EQ(classify(wire), DatagramKind::Rtcp);
  auto out = parse_rtcp(wire);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (auto* r = std::get_if<Remb>(&in[i])) {
      // REMB keeps 18 bits of mantissa: the value read back is within that precision.
      auto* back = std::get_if<Remb>(&(*out)[i]);
      ASSERT_TRUE(back);
      EXPECT_LE(back->bitrate, r->bitrate);
      // At 2500000 the allowance is 25. An 18-bit mantissa needs an exponent of 4 here, so values
      // move in steps of 16; dropped low bits may lower the value but never raise it.
      EXPECT_GT(back->bitrate, r->bitrate - r->bitrate / 100000);
      EXPECT_EQ(back->ssrcs, r->ssrcs);
      continue;
    }
    EXPECT_EQ((*out)[i], in[i]) << i;
  }
}

// Transport-wide feedback as other stacks write it: run-length and one-bit chunks.
TEST(Rtcp, TransportFeedbackChunksOfEveryKindAreRead) {
  // The chunks must add up to the 19 statuses: 3 and 2 from the runs and 14 from the one-bit
  // vector, where only the first symbol is set. The four received packets use the delta bytes 10
  // to 40; the last two zeros fill the word.
  std::vector<uint8_t> p{0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2,
                         0x01, 0x00,  // base 256
                         0, 19,       // 19 statuses
                         0x00, 0x00, 0x40, 0x05,  // reference 64, feedback 5
                         0x20, 0x03,  // run of 3 small deltas
                         0x00, 0x02,  // run of 2 not received
                         0xA0, 0x00,  // one-bit vector: received, then 13 not received
                         10, 20, 30, 40, 0, 0};
  p[3] = uint8_t(p.size() / 4 - 1);
  auto out = parse_rtcp(p);
  ASSERT_TRUE(out);
  auto* t = std::get_if<TransportFeedback>(&out->front());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base_seq, 256);
  EXPECT_EQ(t->reference_time, 64u);
  EXPECT_EQ(t->feedback_count, 5);
  ASSERT_EQ(t->deltas.size(), 19u);
  std::vector<std::optional<int16_t>> want{10, 20, 30, std::nullopt, std::nullopt, 40};
  want.resize(19, std::nullopt);
  EXPECT_EQ(t->deltas, want);

  struct Bad {
    const char* what;
    std::vector<uint8_t> fci;
  };
  for (const auto& b : std::vector<Bad>{
           {"more statuses than chunks", {0, 1, 0, 20, 0, 0, 0, 0, 0x20, 0x03}},
           {"deltas missing", {0, 1, 0, 3, 0, 0, 0, 0, 0x20, 0x03, 1}},
           {"reserved symbol", {0, 1, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0}},
           {"too many statuses", {0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0x1F, 0xFF, 0, 0}},
           {"no room for the header", {0, 1, 0, 0}},
       }) {
    // The zero fill added below is read as feedback too. For "deltas missing" it makes two bytes
    // where three small deltas are due, so the packet still falls short.
    std::vector<uint8_t> q{0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    q.insert(q.end(), b.fci.begin(), b.fci.end());
    while (q.size() % 4) q.push_back(0);
    q[3] = uint8_t(q.size() / 4 - 1);
    EXPECT_FALSE(parse_rtcp(q)) << b.what;
  }
}

TEST(Rtcp, NackPairsCoverSixteenFollowersAndTheWrap) {
  // Offsets are taken modulo 65536 from the first number of a pair: 10 is 16 past 65530 and takes
  // the last bit, while 200 is 206 past it and opens a new pair.
  std::vector<uint16_t> seqs{65530, 65531, 65535, 0, 9, 10, 200};
  auto pairs = nack_pairs(seqs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 65530);
  // 65531 (bit 0), 65535 (bit 4), 0 (bit 5), 9 (bit 14), 10 (bit 15)
  EXPECT_EQ(pairs[0].second, (1 << 0) | (1 << 4) | (1 << 5) | (1 << 14) | (1 << 15));
  EXPECT_EQ(pairs[1], (std::pair<uint16_t, uint16_t>{200, 0}));
}

TEST(Rtcp, BrokenCompoundsAreRefused) {
  std::vector<uint8_t> good;
  append_rtcp(good, ReceiverReport{2, {ReportBlock{}}});
  auto count_too_high = good;
  count_too_high[0] = 0x80 | 3;  // three blocks announced, one there
  auto length_past_end = good;
  length_past_end[3] = 200;
  auto wrong_version = good;
  wrong_version[0] = 0x41;
  auto trailing = good;
  trailing.push_back(0x80);
  // A source description whose item runs past its packet, and one without its end marker.
  std::vector<uint8_t> sdes_long{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'};
  // The text ends on the packet's twelfth byte, which leaves no room for the zero that closes the
  // item list.
  std::vector<uint8_t> sdes_open{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'};
  for (auto* bad : {&count_too_high, &length_past_end, &wrong_version, &trailing, &sdes_long, &sdes_open})
    EXPECT_FALSE(parse_rtcp(*bad));
}

}  // namespace
