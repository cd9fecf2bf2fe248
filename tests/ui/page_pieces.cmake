ondara_test(ui_page_pieces_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_pieces_test.cpp DEPS od_ui)
