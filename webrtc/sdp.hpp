// Session descriptions (RFC 8866 with the WebRTC attributes: BUNDLE, mid, rtcp-mux, rtpmap,
// fmtp, rtcp-fb, extmap, ICE credentials and candidates, DTLS fingerprint and setup).
// Remote texts come from the network: sizes are capped and every number is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace webrtc {

inline constexpr size_t kMaxSdpBytes = 64 * 1024;
inline constexpr size_t kMaxMediaSections = 32;
inline constexpr size_t kMaxCodecsPerMedia = 64;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
// Other: an m-line this stack does not carry (a data channel, text); it is only ever refused.
enum class MediaKind { Audio, Video, Other };

struct SdpCodec {
  int payload_type = 0;
  std::string name;  // as in rtpmap, e.g. "opus", "H264"
  uint32_t clock_rate = 0;
  int channels = 0;  // 0: not given
  std::string fmtp;
  std::vector<std::string> feedback;  // rtcp-fb values, e.g. "nack pli"
  std::optional<int> rtx_payload_type;
  bool operator==(const SdpCodec&) const = default;
};

struct SdpExtmap {
  int id = 0;
  std::string uri;
  bool operator==(const SdpExtmap&) const = default;
};

struct SdpCandidate {
  std::string foundation;
  int component = 1;
  std::string protocol;  // "udp"
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "prflx", "srflx", "relay"
  bool operator==(const SdpCandidate&) const = default;
};

struct SdpMedia {
  MediaKind kind = MediaKind::Audio;
  uint16_t port = 9;
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::string mid;
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = true;
  bool bundle_only = false;  // port 0 then means "on the bundle's transport", not refused
  bool refused() const { return port == 0 && !bundle_only; }
  std::string media_name;        // of an Other line, e.g. "application"
  std::vector<SdpCodec> codecs;  // in m-line order, retransmission formats folded into their codec
  // The format list written when there are no codecs (a refused line must still name one):
  // the offered payload type, or an Other line's formats as they came.
  std::vector<std::string> formats;
  bool rtcp_rsize = false;
  std::vector<SdpExtmap> extmaps;
  std::vector<uint32_t> ssrcs;   // a=ssrc ids in order of appearance
  std::optional<uint32_t> rtx_ssrc;  // second ssrc of an "ssrc-group:FID"
  std::string cname;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:…"
  std::string setup;        // "actpass", "active", "passive"
  std::vector<SdpCandidate> candidates;
  bool operator==(const SdpMedia&) const = default;
};

struct Sdp {
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::vector<std::string> bundle;  // mids of "a=group:BUNDLE"
  std::string ice_ufrag, ice_pwd, fingerprint, setup;  // session-level values
  bool ice_lite = false;
  std::vector<SdpMedia> media;
  bool operator==(const Sdp&) const = default;

  // Media-level value, else the session's.
  const std::string& ufrag(const SdpMedia& m) const { return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag; }
  const std::string& pwd(const SdpMedia& m) const { return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd; }
  const std::string& fingerprint_of(const SdpMedia& m) const {
    return m.fingerprint.empty() ? fingerprint : m.fingerprint;
  }
  const std::string& setup_of(const SdpMedia& m) const { return m.setup.empty() ? setup : m.setup; }
};

Result<Sdp> parse_sdp(std::string_view text);
std::string render_sdp(const Sdp& sdp);

std::string_view direction_text(Direction d);
Direction reverse(Direction d);  // what the answerer puts against an offered direction

Result<SdpCandidate> parse_candidate(std::string_view value);  // the part after "candidate:"
std::string render_candidate(const SdpCandidate& c);

}  // namespace webrtc
