ondara_test(relay_media_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_media_test.cpp
  DEPS od_relay od_meet)
