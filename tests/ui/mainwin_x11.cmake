# A real ondara main window on Xvfb against od-relay, driven with XTest.
ondara_test(ui_mainwin_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_x11_test.cpp
  DEPS od_app od_security X11 Xtst turbojpeg)
add_dependencies(ui_mainwin_x11_tests od-relay ondara)
