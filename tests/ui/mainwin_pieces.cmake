ondara_test(ui_mainwin_pieces_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_pieces_test.cpp DEPS od_ui)
