# The title-bar hint under openbox on a display of the test's own.
ondara_test(ui_titlebar_wm_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/titlebar_wm_x11_test.cpp DEPS X11)
add_dependencies(ui_titlebar_wm_x11_tests ondara)
