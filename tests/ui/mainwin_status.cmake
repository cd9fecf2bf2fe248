# The header's status line with the window's failure texts.
ondara_test(ui_mainwin_status_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_status_test.cpp DEPS od_ui)
