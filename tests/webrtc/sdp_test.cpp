/*
 * Checks the SDP parser and renderer against each other and against fixed text. A literal answer
 * is parsed, its fields are inspected, and the model is rendered and parsed again; an offer built
 * in code from the default codec and extension tables makes the opposite trip. Both compare models
 * with ==, so a field lost on either side shows up. Malformed inputs must fail with an error that
 * names the cause.
 */
#include "webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include "webrtc/codecs.hpp"

namespace {

using namespace webrtc;

// An answer in the shape GStreamer's webrtcbin writes: session-level origin, media-level
// ICE and DTLS attributes, rtcp-fb per payload type, ssrc lines and a candidate.
constexpr const char* kAnswer =
    "v=0\r\n"
    "o=- 6015618935834327316 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:active\r\n"
    "a=ice-ufrag:Zo7uEz/Hy1y9N4YxqJrJ2Dbs7MNwd/2E\r\n"
    "a=ice-pwd:3WGkmt3K9O3lZoQdN2f1kq5lNbvRzUw8\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 sprop-maxcapturerate=48000;sprop-stereo=0\r\n"
    "a=ssrc:1414286385 msid:user1 webrtctransceiver0\r\n"
    "a=ssrc:1414286385 cname:user3402176349@host-5cc3ea11\r\n"
    "a=mid:0\r\n"
    "a=fingerprint:sha-256 1C:AD:43:7E:86:07:F7:5E:5E:5D:C1:13:9B:E4:5E:9C:E4:E5:54:A4:AB:7C:79:3D:D0:32:9D:9C:67:65:C4:2A\r\n"
    "a=candidate:1 1 UDP 2015363327 10.77.0.2 38153 typ host\r\n"
    "a=candidate:2 1 TCP 1015021823 10.77.0.2 9 typ host tcptype active\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 127 121\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:active\r\n"
    "a=ice-ufrag:Zo7uEz/Hy1y9N4YxqJrJ2Dbs7MNwd/2E\r\n"
    "a=ice-pwd:3WGkmt3K9O3lZoQdN2f1kq5lNbvRzUw8\r\n"
    "a=rtcp-mux\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=rtcp-fb:127 nack\r\n"
    "a=rtcp-fb:127 nack pli\r\n"
    "a=rtcp-fb:127 ccm fir\r\n"
    "a=fmtp:127 packetization-mode=1;profile-level-id=42001f;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:121 rtx/90000\r\n"
    "a=fmtp:121 apt=127\r\n"
    "a=ssrc-group:FID 2404383720 3829155651\r\n"
    "a=ssrc:2404383720 cname:user3402176349@host-5cc3ea11\r\n"
    "a=ssrc:3829155651 cname:user3402176349@host-5cc3ea11\r\n"
    "a=mid:1\r\n"
    "a=fingerprint:sha-256 1C:AD:43:7E:86:07:F7:5E:5E:5D:C1:13:9B:E4:5E:9C:E4:E5:54:A4:AB:7C:79:3D:D0:32:9D:9C:67:65:C4:2A\r\n";

TEST(Sdp, WebrtcbinStyleAnswerParsesAndRendersBackToTheSameModel) {
  auto sdp = parse_sdp(kAnswer);
  ASSERT_TRUE(sdp) << sdp.error().text();
  EXPECT_EQ(sdp->session_id, 6015618935834327316ull);
  EXPECT_EQ(sdp->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(sdp->media.size(), 2u);
  const auto& a = sdp->media[0];
  EXPECT_EQ(a.kind, MediaKind::Audio);
  EXPECT_EQ(a.mid, "0");
  EXPECT_EQ(a.setup, "active");
  EXPECT_TRUE(a.rtcp_mux);
  ASSERT_EQ(a.codecs.size(), 1u);
  EXPECT_EQ(a.codecs[0].name, "OPUS");
  EXPECT_EQ(a.codecs[0].channels, 2);
  // Two a=ssrc lines carry this number, one for msid and one for cname, and they must give a
  // single entry.
  EXPECT_EQ(a.ssrcs, (std::vector<uint32_t>{1414286385}));
  ASSERT_EQ(a.candidates.size(), 2u);
  // The answer writes "UDP"; the parser lowers the protocol, while the codec name above keeps its
  // capitals.
  EXPECT_EQ(a.candidates[0].protocol, "udp");
  EXPECT_EQ(a.candidates[0].address, "10.77.0.2");
  EXPECT_EQ(a.candidates[0].port, 38153);
  const auto& v = sdp->media[1];
  ASSERT_EQ(v.codecs.size(), 1u);  // rtx folded into its codec
  // The link comes from "apt=127" in the fmtp of payload type 121, so the m= line's two payload
  // types end up as one codec.
  EXPECT_EQ(v.codecs[0].rtx_payload_type, 121);
  EXPECT_EQ(h264_packetization_mode(v.codecs[0]), 1);
  EXPECT_EQ(v.codecs[0].feedback, (std::vector<std::string>{"nack", "nack pli", "ccm fir"}));
  // The FID group lists the media SSRC first and its retransmission SSRC second.
  EXPECT_EQ(v.rtx_ssrc, 3829155651u);
  // The answer has fingerprints only inside its media sections, so this one must come from the
  // section and not from the session level.
  EXPECT_EQ(sdp->fingerprint_of(v).substr(0, 10), "sha-256 1C");

  auto again = parse_sdp(render_sdp(*sdp));
  ASSERT_TRUE(again) << again.error().text();
  // Models are compared because the rendered text need not match the answer line by line.
  EXPECT_EQ(*again, *sdp);
}

TEST(Sdp, OfferOfTheCodecTableRoundTripsInOrder) {
  Sdp offer;
  offer.session_id = 42;
  offer.ice_ufrag = "abcd";
  offer.ice_pwd = "0123456789012345678901";
  offer.fingerprint = "sha-256 00:11";
  offer.setup = "actpass";
  // Naming std::pair in the first entry lets the type of the list be deduced for the bare braces
  // after it. Two video sections make sure that sections of one kind are not merged or swapped.
  for (auto [kind, mid] : {std::pair{MediaKind::Audio, "0"}, {MediaKind::Video, "1"}, {MediaKind::Video, "2"}}) {
    SdpMedia m;
    m.kind = kind;
    m.mid = mid;
    m.codecs = default_codecs(kind);
    m.extmaps = default_extmaps(kind);
    // Uses the size before the push below, so the sections get 1000, 1001 and 1002.
    m.ssrcs = {1000u + uint32_t(offer.media.size())};
    m.cname = "od";
    m.candidates = {SdpCandidate{"1", 1, "udp", 2130706431, "10.77.0.1", 40000, "host"}};
    offer.bundle.push_back(mid);
    offer.media.push_back(m);
  }
  auto text = render_sdp(offer);
  auto back = parse_sdp(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, offer);
  // The H.264 codecs keep the table's order and RTX pairing.
  EXPECT_EQ(back->media[1].codecs[1].payload_type, 127);
  EXPECT_EQ(back->media[1].codecs[1].rtx_payload_type, 121);
  EXPECT_NE(text.find("a=mid:0\r\n"), std::string::npos);
  // Section order matters because an answer matches its media sections to the offer's by position.
  EXPECT_LT(text.find("a=mid:0"), text.find("a=mid:1"));
  EXPECT_LT(text.find("a=mid:1"), text.find("a=mid:2"));
}

TEST(Sdp, BadInputGivesAClearError) {
  std::string many = "v=0\r\n";
  // Each section gets its own mid, so the limit of 32 is what fails here and not the check for a
  // repeated mid.
  for (int i = 0; i < 40; ++i) many += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:" + std::to_string(i) + "\r\n";
  struct Case {
    std::string text;
    const char* expect;
  };
  // Each text is meant to break one rule, and the expected words show which check caught it. The
  // oversized text is also no valid SDP line, so expecting "larger than" fixes the order: size is
  // checked before any line is read. Port 99999 is above 65535 and payload type 300 above 127.
  std::vector<Case> cases{
      {"", "empty"},
      {"hello", "not an SDP line"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "v=0"},
      {std::string(kMaxSdpBytes + 1, 'a'), "larger than"},
      {many, "more than 32 media sections"},
      {"v=0\r\nm=audio 99999 RTP 111\r\n", "bad media port"},
      {"v=0\r\nm=audio 9 RTP 300\r\n", "bad payload type"},
      {"v=0\r\nm=" + std::string(40, 'x') + " 9 RTP 1\r\n", "bad media line"},
      {"v=0\r\nm=audio 9 RTP 111\r\na=rtpmap:111 opus\r\n", "bad rtpmap"},
      {"v=0\r\nm=audio 9 RTP 111\r\na=extmap:0 urn:x\r\n", "bad extmap id"},
      {"v=0\r\nm=audio 9 RTP 111\r\na=candidate:1 1 udp x 1.2.3.4 5 typ host\r\n", "out of range"},
      {"v=0\r\nm=audio 9 RTP 111\r\na=mid:a\r\nm=video 9 RTP 96\r\na=mid:a\r\n", "twice"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text);
    // Has to stop the test on success, since error() below may be used only when parsing failed.
    ASSERT_FALSE(r) << c.expect;
    EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << r.error().text();
  }
}

}  // namespace
