# The session bar's view menu in the program's real fonts.
ondara_test(viewer_bar_zoom_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_bar_zoom_test.cpp
  DEPS od_viewer od_ui od_app)
