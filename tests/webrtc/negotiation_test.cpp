// A meeting relay's peer (controlled, H.264 as its video) against offers written as other
// WebRTC stacks write them: their own payload numbers, H.264 profiles and extension ids,
// codecs it does not carry, a data channel. What it answers, and what its later offers
// keep of what was agreed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "webrtc/codecs.hpp"
#include "webrtc/peer.hpp"

namespace {

using namespace webrtc;

struct Numbering {
  int opus, h264, h264_rtx;
  const char* profile;
  int mid_id, twcc_id;
};

std::string numbering_name(const Numbering& n) {
  return "opus " + std::to_string(n.opus) + ", H.264 " + std::to_string(n.h264) + " " + n.profile + ", ids " +
         std::to_string(n.mid_id) + "/" + std::to_string(n.twcc_id);
}

const char* kFingerprint =
    "sha-256 1C:AD:43:7E:86:07:F7:5E:5E:5D:C1:13:9B:E4:5E:9C:E4:E5:54:A4:AB:7C:79:3D:D0:32:9D:9C:67:65:C4:2A";

// An offer as a browser-like stack writes it: voice, a camera line with VP8 first and
// H.264 after it, an extension the relay does not use; optionally VP8 alone and a data channel.
std::string standard_offer(const Numbering& n, bool vp8_only = false, bool data_channel = false) {
  const std::string mid = std::to_string(n.mid_id), twcc = std::to_string(n.twcc_id);
  const std::string h = std::to_string(n.h264), r = std::to_string(n.h264_rtx), o = std::to_string(n.opus);
  std::string s = "v=0\r\no=- 77 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  s += std::string("a=group:BUNDLE 0 1") + (data_channel ? " 2" : "") + "\r\n";
  s += std::string("a=fingerprint:") + kFingerprint + "\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
  auto common = [&](const char* m) {
    return std::string("c=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:") + m + "\r\na=extmap:" + mid +
           " urn:ietf:params:rtp-hdrext:sdes:mid\r\na=extmap:" + twcc +
           " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
           "a=sendrecv\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  };
  s += "m=audio 9 UDP/TLS/RTP/SAVPF " + o + "\r\n" + common("0");
  s += "a=extmap:15 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n";
  s += "a=rtpmap:" + o + " opus/48000/2\r\na=fmtp:" + o + " minptime=10;useinbandfec=1\r\na=ssrc:11 cname:x\r\n";
  s += "m=video 9 UDP/TLS/RTP/SAVPF 120 121" + (vp8_only ? std::string() : " " + h + " " + r) + "\r\n" + common("1");
  s += "a=rtpmap:120 VP8/90000\r\na=rtcp-fb:120 nack\r\na=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=120\r\n";
  if (!vp8_only)
    s += "a=rtpmap:" + h + " H264/90000\r\na=rtcp-fb:" + h + " nack\r\na=rtcp-fb:" + h + " nack pli\r\na=fmtp:" + h +
         " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + n.profile + "\r\na=rtpmap:" + r +
         " rtx/90000\r\na=fmtp:" + r + " apt=" + h + "\r\n";
  s += "a=ssrc-group:FID 21 22\r\na=ssrc:21 cname:x\r\na=ssrc:22 cname:x\r\n";
  if (data_channel) s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=sctp-port:5000\r\n";
  return s;
}

std::unique_ptr<Peer> relay_peer() {
  PeerConfig c;
  c.role = IceRole::Controlled;
  c.video_codecs = meeting_video_codecs();
  auto p = Peer::create(c, Clock::now());
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  EXPECT_TRUE((*p)->add_local_candidate(Address{{10, 0, 0, 1}, 4000}));
  return std::move(*p);
}

// A description as it reaches the other side: through its text.
Sdp wire(const Sdp& s) {
  auto back = parse_sdp(render_sdp(s));
  EXPECT_TRUE(back) << (back ? "" : back.error().text()) << render_sdp(s);
  return back ? *back : Sdp{};
}

// The endpoint's answer to a relay offer: the codecs it was offered, its own credentials.
Sdp endpoint_answer(Sdp offer) {
  for (auto& m : offer.media) {
    m.direction = reverse(m.direction);
    m.setup = "active";
    m.fingerprint = kFingerprint;
    m.ice_ufrag = "abcd";
    m.ice_pwd = "0123456789012345678901";
    m.candidates.clear();
  }
  return offer;
}

void expect_ids(const SdpMedia& m, const Numbering& n) {
  std::vector<SdpExtmap> want{{n.twcc_id, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
                              {n.mid_id, "urn:ietf:params:rtp-hdrext:sdes:mid"}};
  EXPECT_EQ(m.extmaps, want) << "m-line " << m.mid;
}

class Numberings : public ::testing::TestWithParam<Numbering> {};

// Answer: the offerer's numbers and ids, H.264 only; every later offer lists each agreed
// line's codecs under the same numbers, says actpass, and adds only H.264 for new lines.
TEST_P(Numberings, TheAnswerTakesTheOfferersNumbersAndLaterOffersNeverRemapThem) {
  const auto n = GetParam();
  auto relay = relay_peer();
  auto offer = parse_sdp(standard_offer(n));
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = relay->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().text();
  auto a = wire(*answer);
  ASSERT_EQ(a.media.size(), 2u);
  EXPECT_EQ(a.bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(a.media[0].codecs.size(), 1u);
  EXPECT_EQ(a.media[0].codecs[0].payload_type, n.opus);
  EXPECT_EQ(a.media[0].codecs[0].name, "opus");
  ASSERT_EQ(a.media[1].codecs.size(), 1u) << "VP8 is not answered";
  EXPECT_EQ(a.media[1].codecs[0].name, "H264");
  EXPECT_EQ(a.media[1].codecs[0].payload_type, n.h264);
  EXPECT_EQ(a.media[1].codecs[0].rtx_payload_type, n.h264_rtx);
  for (const auto& m : a.media) {
    expect_ids(m, n);
    EXPECT_TRUE(m.rtcp_rsize);
    EXPECT_EQ(m.setup, "passive");
    for (const auto& c : m.codecs)
      for (const auto& fb : c.feedback) EXPECT_NE(fb, "goog-remb");
  }
  EXPECT_EQ(relay->extension_ids(), (ExtensionIds{uint8_t(n.mid_id), uint8_t(n.twcc_id)}));

  // Media from this sender go to any other line under that line's own numbers.
  SdpCodec h264{96, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}, std::nullopt};
  SdpCodec opus{111, "opus", 48000, 2, "", {}, std::nullopt};
  EXPECT_EQ(relay->payload_type_for("1", h264), n.h264);
  EXPECT_EQ(relay->payload_type_for("0", opus), n.opus);
  h264.fmtp = "packetization-mode=1;profile-level-id=64001f";
  EXPECT_EQ(relay->payload_type_for("1", h264), std::nullopt);

  // Two rounds of relay offers, each adding a send line, each answered.
  std::vector<SdpMedia> agreed = a.media;
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    auto cs = relay->changes();
    std::string added = cs.add_media(kind, Direction::SendOnly);
    auto re = cs.apply();
    ASSERT_TRUE(re);
    auto o = wire(re->first);
    ASSERT_EQ(o.media.size(), agreed.size() + 1);
    for (size_t i = 0; i < agreed.size(); ++i) {
      EXPECT_EQ(o.media[i].mid, agreed[i].mid);
      EXPECT_EQ(o.media[i].codecs, agreed[i].codecs) << "m-line " << agreed[i].mid << " renumbered";
    }
    const auto& fresh = o.media.back();
    EXPECT_EQ(fresh.mid, added);
    ASSERT_FALSE(fresh.codecs.empty());
    for (const auto& c : fresh.codecs) EXPECT_EQ(c.name, kind == MediaKind::Video ? "H264" : "opus");
    for (const auto& m : o.media) {
      EXPECT_EQ(m.setup, "actpass");
      expect_ids(m, n);
    }
    ASSERT_TRUE(relay->accept_answer(re->second, wire(endpoint_answer(o))));
    agreed = o.media;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, Numberings,
    ::testing::Values(Numbering{96, 102, 103, "42c00c", 9, 5}, Numbering{97, 126, 127, "42e01f", 1, 2},
                      Numbering{111, 35, 36, "42001f", 7, 8}, Numbering{96, 127, 125, "42e01f", 14, 12},
                      Numbering{97, 98, 99, "42c01f", 3, 4}),
    [](const auto& info) {
      std::string s = numbering_name(info.param);
      for (auto& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

// A camera line of VP8 alone and a data channel are refused in their places: port 0 with
// a format of the offer, no candidates or streams, out of BUNDLE; they stay so in later
// offers. The voice line beside them is answered.
TEST(Negotiation, LinesWithNothingToCarryAreRefusedWellFormedAndStaySo) {
  const Numbering n{111, 102, 103, "42e01f", 4, 3};
  auto relay = relay_peer();
  auto offer = parse_sdp(standard_offer(n, true, true));
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_EQ(offer->media.size(), 3u);
  EXPECT_EQ(offer->media[2].kind, MediaKind::Other);
  auto answer = relay->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().text();
  const std::string text = render_sdp(*answer);
  EXPECT_NE(text.find("\r\nm=video 0 UDP/TLS/RTP/SAVPF 120\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos) << text;
  auto check = [&](const Sdp& s, size_t lines) {
    ASSERT_EQ(s.media.size(), lines);
    EXPECT_EQ(s.bundle.front(), "0");
    EXPECT_EQ(std::count(s.bundle.begin(), s.bundle.end(), "1"), 0);
    EXPECT_EQ(std::count(s.bundle.begin(), s.bundle.end(), "2"), 0);
    EXPECT_NE(s.media[0].port, 0);
    for (size_t i : {1u, 2u}) {
      const auto& m = s.media[i];
      EXPECT_TRUE(m.refused()) << i;
      EXPECT_EQ(m.mid, std::to_string(i));
      EXPECT_TRUE(m.candidates.empty() && m.ssrcs.empty()) << i;
      EXPECT_EQ(m.direction, Direction::Inactive);
    }
    EXPECT_EQ(s.media[2].media_name, "application");
    EXPECT_EQ(s.media[2].protocol, "UDP/DTLS/SCTP");
    EXPECT_EQ(s.media[2].formats, (std::vector<std::string>{"webrtc-datachannel"}));
  };
  check(wire(*answer), 3);
  EXPECT_TRUE(relay->payload_types("1").empty());
  EXPECT_FALSE(relay->has_writer("1"));

  auto cs = relay->changes();
  cs.add_media(MediaKind::Video, Direction::SendOnly);
  auto re = cs.apply();
  ASSERT_TRUE(re);
  auto o = wire(re->first);
  check(o, 4);
  EXPECT_NE(o.media[3].port, 0);
  EXPECT_EQ(o.bundle, (std::vector<std::string>{"0", "3"}));
}

// An offer of which nothing can be carried gets an error, and the peer is as before: the
// next, good offer is answered as the first would have been.
TEST(Negotiation, AnOfferWithNothingInCommonIsRefusedAndLeavesThePeerAsItWas) {
  const Numbering n{111, 102, 103, "42e01f", 4, 3};
  auto relay = relay_peer();
  auto vp8 = standard_offer(n, true);
  auto audio_start = vp8.find("m=audio"), video_start = vp8.find("m=video");
  vp8.erase(audio_start, video_start - audio_start);
  auto offer = parse_sdp(vp8);
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = relay->accept_offer(*offer);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("no m-line of the offer has a codec in common"), std::string::npos);
  EXPECT_FALSE(relay->kind("1"));

  auto good = parse_sdp(standard_offer(n));
  ASSERT_TRUE(good);
  auto again = relay->accept_offer(*good);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(relay->payload_types("1"), (std::vector<int>{102}));
}

TEST(Negotiation, H264ProfilesAreMatchedByProfileIdcAndConstraintFlags) {
  struct Case {
    const char *a, *b;
    bool match;
  };
  auto codec = [](const char* profile) {
    return SdpCodec{96, "H264", 90000, 0, *profile ? std::string("profile-level-id=") + profile : "", {}, std::nullopt};
  };
  for (const auto& c : std::vector<Case>{
           {"42c00c", "42e01f", true},   // constrained baseline, two spellings
           {"42c00c", "42001f", true},   // constrained baseline and baseline
           {"42e01f", "420034", true},   // the level is not compared
           {"4de01f", "42e01f", true},   // main with constraint_set0: constrained baseline
           {"58c01f", "42e01f", true},   // extended with set0 and set1: constrained baseline
           {"4d001f", "42e01f", false},  // main
           {"4d001f", "4d401f", true},   // main either way
           {"64001f", "4d001f", false},  // high, main
           {"640c1f", "64001f", false},  // constrained high, high
           {"640c1f", "640c34", true},
           {"f4001f", "f4001f", true},   // an unlisted profile matches only itself
           {"f4001f", "f4101f", false},
           {"42zz1f", "42e01f", false},  // not hex
           {"42e01", "42e01f", false},   // too short
           {"", "4d001f", true},         // left out: takes the other's
       }) {
    EXPECT_EQ(h264_profiles_match(codec(c.a), codec(c.b)), c.match) << c.a << " " << c.b;
    EXPECT_EQ(h264_profiles_match(codec(c.b), codec(c.a)), c.match) << c.b << " " << c.a;
  }
}

}  // namespace
