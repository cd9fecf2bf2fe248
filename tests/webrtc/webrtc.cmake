ondara_test(webrtc_layer_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sdp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dtls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/peer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/negotiation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bwe_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rtx_budget_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pacer_test.cpp
  DEPS od_webrtc)
