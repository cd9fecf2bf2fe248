# The meeting window opened for real under the test X server, read back and driven with XTest.
ondara_test(meet_ui_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_x11_test.cpp
  DEPS od_meetui od_ui od_app od_imgui X11 Xtst)
