ondara_test(ui_mainwin_app_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_app_test.cpp DEPS od_ui)
