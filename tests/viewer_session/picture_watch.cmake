ondara_test(net_picture_watch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_watch_test.cpp DEPS od_net od_viewer_session)
