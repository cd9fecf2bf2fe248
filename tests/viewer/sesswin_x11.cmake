# The session window end to end: od-relay, a headless host on the suite's display,
# and `ondara --session-window` children on a second Xvfb.
ondara_test(viewer_sesswin_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sesswin_x11_test.cpp ${CMAKE_SOURCE_DIR}/tests/media_capture/x11_fixture.cpp
  DEPS od_viewer od_ui od_net od_host od_app X11 Xtst png)
add_dependencies(viewer_sesswin_x11_tests od-relay ondara)
