ondara_test(net_p2p_report_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_report_test.cpp
  DEPS od_net od_viewer_session od_relay od_codec)
