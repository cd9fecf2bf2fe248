# Interoperability with GStreamer's webrtcbin, an independent WebRTC implementation.
pkg_check_modules(GST_INTEROP REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0
                  gstreamer-video-1.0)
ondara_test(webrtc_interop_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtcbin_test.cpp ${CMAKE_CURRENT_LIST_DIR}/webrtcbin.cpp
  DEPS od_meet PkgConfig::GST_INTEROP)
# Standard endpoints (webrtcbin, and aiortc in a Python process) in a meeting through od-relay
# beside `ondara --meetton` and `ondara --meetempfang`.
ondara_test(meeting_interop_tests SERIAL LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_interop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/webrtcbin.cpp
  DEPS od_meet od_net PkgConfig::GST_INTEROP)
add_dependencies(meeting_interop_tests od-relay ondara)
