# The assistant's command host against the real /bin/sh and real files; the assistant's records.
ondara_test(assist_aihost_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/aihost_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aihost_files_test.cpp ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS od_aihost od_assist od_net)
# The "windows" operation over real client windows of the test X server.
ondara_test(assist_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/aihost_windows_x11_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/media_capture/x11_fixture.cpp DEPS od_aihost od_capture X11)
# The assistant in the real session window on a second Xvfb, the host on the suite's display.
ondara_test(assist_sesswin_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/assist_sesswin_x11_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/media_capture/x11_fixture.cpp DEPS od_viewer od_ui od_net od_assist od_app X11 Xtst png)
add_dependencies(assist_sesswin_x11_tests od-relay ondara)
