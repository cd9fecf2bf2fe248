ondara_test(ui_fragments_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragments_test.cpp DEPS od_ui od_meetui)
