# Decoders of the WebRTC stack: STUN, RTP/RTCP (with the send estimate fed its feedback), SDP,
# the H.264 depacketiser, the classifier.
set(webrtc_fuzz_sources classify rtp rtcp h264 sdp bwe bwe_delay)
list(TRANSFORM webrtc_fuzz_sources PREPEND ${CMAKE_SOURCE_DIR}/webrtc/)
list(TRANSFORM webrtc_fuzz_sources APPEND .cpp)
find_package(OpenSSL REQUIRED)
foreach(t stun rtp sdp h264 classify)
  ondara_fuzz(fuzz_webrtc_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_fuzz.cpp ${webrtc_fuzz_sources}
    ${CMAKE_SOURCE_DIR}/net/stun.cpp DEPS od_base OpenSSL::Crypto)
endforeach()
