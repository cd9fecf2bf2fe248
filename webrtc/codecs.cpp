/*
 * Builds the codec and header-extension lists for SDP and reads the packetization mode back out of
 * a codec's fmtp text. default_codecs assembles its video entries through two small helpers, and
 * meeting_video_codecs filters that same table, so both agree on payload numbers and order.
 */
#include "webrtc/codecs.hpp"

namespace webrtc {
namespace {

// No goog-remb: this stack reads REMB but never sends it.
const std::vector<std::string> kVideoFeedback{"transport-cc", "ccm fir", "nack", "nack pli"};

SdpCodec video(int pt, std::string name, std::string fmtp, int rtx) {
  return SdpCodec{pt, std::move(name), 90000, 0, std::move(fmtp), kVideoFeedback, rtx};
}

std::string h264(int mode, const char* profile) {
  return "level-asymmetry-allowed=1;packetization-mode=" + std::to_string(mode) + ";profile-level-id=" + profile;
}

}  // namespace

std::vector<SdpCodec> default_codecs(MediaKind kind) {
  if (kind == MediaKind::Audio)
    return {SdpCodec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {"transport-cc"}, std::nullopt}};
  // Payload numbers must be unique, retransmission ones included. They also stay out of 64 to 95,
  // because classify() takes a second byte of 192 to 223 for RTCP: payload 72 with the marker bit
  // set would be 128 + 72 = 200.
  return {
      video(96, "VP8", "", 97),
      video(127, "H264", h264(1, "42001f"), 121),
      video(125, "H264", h264(0, "42001f"), 107),
      video(108, "H264", h264(1, "42e01f"), 109),
      video(124, "H264", h264(0, "42e01f"), 120),
      video(123, "H264", h264(1, "4d001f"), 119),
      video(35, "H264", h264(0, "4d001f"), 36),
      video(114, "H264", h264(1, "64001f"), 115),
      video(102, "H265", "profile-id=1;tier-flag=0;level-id=180", 103),
      video(98, "VP9", "profile-id=0", 99),
      video(100, "VP9", "profile-id=2", 101),
      video(45, "AV1", "", 46),
  };
}

std::vector<SdpCodec> meeting_video_codecs() {
  auto all = default_codecs(MediaKind::Video);
  std::erase_if(all, [](const SdpCodec& c) { return c.name != "H264"; });
  return all;
}

std::vector<SdpExtmap> default_extmaps(MediaKind kind) {
  std::vector<SdpExtmap> e{
      {2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
      {3, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
      {4, "urn:ietf:params:rtp-hdrext:sdes:mid"},
  };
  if (kind == MediaKind::Audio) {
    e.insert(e.begin(), {1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"});
  } else {
    e.push_back({10, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"});
    e.push_back({11, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"});
    e.push_back({13, "urn:3gpp:video-orientation"});
  }
  return e;
}

int h264_packetization_mode(const SdpCodec& c) {
  auto pos = c.fmtp.find("packetization-mode=");
  if (pos == std::string::npos) return 0;
  // The key is 19 characters long, so its value starts at pos + 19. Text that ends at the equals
  // sign counts as mode 0, as does a character other than 1 or 2.
  char v = pos + 19 < c.fmtp.size() ? c.fmtp[pos + 19] : '0';
  return v == '1' ? 1 : v == '2' ? 2 : 0;
}

}  // namespace webrtc
