// The codec table and header extensions meetings offer, in order of preference.
#pragma once

#include <vector>

#include "webrtc/sdp.hpp"

namespace webrtc {

std::vector<SdpCodec> default_codecs(MediaKind kind);
std::vector<SdpExtmap> default_extmaps(MediaKind kind);
// The video codecs a meeting relay answers and offers: those every participant of this
// system decodes (H.264 only), as the table numbers them.
std::vector<SdpCodec> meeting_video_codecs();

// The packetisation mode of an H.264 codec's fmtp; 0 when absent, as RFC 6184 says.
int h264_packetization_mode(const SdpCodec& codec);

}  // namespace webrtc
