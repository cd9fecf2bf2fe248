ondara_test(net_p2p_session_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_session_test.cpp
  DEPS od_net od_viewer_session od_host od_codec od_security)
add_dependencies(net_p2p_session_tests od-relay)
