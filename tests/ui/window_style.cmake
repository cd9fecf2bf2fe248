ondara_test(ui_window_style_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_style_test.cpp DEPS od_gui)
