ondara_test(ui_mainwin_avatar_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_avatar_test.cpp DEPS od_ui)
