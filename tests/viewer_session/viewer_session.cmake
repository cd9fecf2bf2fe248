ondara_test(net_viewer_unit_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_end_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_picture_test.cpp ${CMAKE_CURRENT_LIST_DIR}/viewer_connect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_watch_test.cpp DEPS od_net od_viewer_session od_codec)
ondara_test(net_viewer_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_relay_test.cpp
  DEPS od_net od_viewer_session od_codec od_security)
add_dependencies(net_viewer_relay_tests od-relay)
