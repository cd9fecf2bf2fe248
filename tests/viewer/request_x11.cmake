# The main window's request window opened for real under the test X server.
ondara_test(viewer_request_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_window_x11_test.cpp
  DEPS od_viewer od_ui od_app od_imgui X11 Xtst)

# The request window of a real attended host: od-relay, an `ondara` main window asking,
# `ondara --connect` as the viewer.
ondara_test(viewer_request_host_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_host_x11_test.cpp
  DEPS od_app X11 Xtst)
add_dependencies(viewer_request_host_x11_tests od-relay ondara)

# The screenshot mode's demo session scenes, as real `ondara --shot` runs.
ondara_test(viewer_demo_shot_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_shot_x11_test.cpp
  DEPS X11 turbojpeg)
add_dependencies(viewer_demo_shot_x11_tests ondara)
