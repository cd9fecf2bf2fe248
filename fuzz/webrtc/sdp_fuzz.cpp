/*
 * Parses the input as SDP and parses the rendered form of an accepted description, without
 * comparing the two.
 */
#include "webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = webrtc::parse_sdp(text)) (void)webrtc::parse_sdp(webrtc::render_sdp(*s));
  return 0;
}
