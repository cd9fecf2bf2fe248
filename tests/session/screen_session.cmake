# od-relay, `ondara --headless` sharing the Xvfb screen, and a viewer session in the test.
ondara_test(session_screen_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_session_test.cpp ${CMAKE_SOURCE_DIR}/tests/media_capture/x11_fixture.cpp
  DEPS od_net od_viewer_session od_host od_app X11)
add_dependencies(session_screen_tests od-relay ondara)
