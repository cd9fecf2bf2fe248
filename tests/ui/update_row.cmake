ondara_test(ui_update_row_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_row_test.cpp DEPS od_ui od_update)
