# Interoperability with GStreamer's webrtcbin, an independent WebRTC implementation.
pkg_check_modules(GST_INTEROP REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0
                  gstreamer-video-1.0)
ondara_test(webrtc_interop_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtcbin_test.cpp ${CMAKE_CURRENT_LIST_DIR}/webrtcbin.cpp
  DEPS od_meet PkgConfig::GST_INTEROP)
