ondara_test(app_gui_loops_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_loops_test.cpp DEPS od_app)
