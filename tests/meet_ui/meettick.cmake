# The running meeting's per-frame tick: events, in-meeting control on both sides,
# video rates and camera level, the avatar picture and the screen-share sending.
ondara_test(meettick_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meettick_events_test.cpp ${CMAKE_CURRENT_LIST_DIR}/meettick_control_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/meettick_media_test.cpp
  DEPS od_meetui od_meet od_host od_codec)
