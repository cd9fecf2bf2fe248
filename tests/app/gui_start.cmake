ondara_test(app_gui_start_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_start_test.cpp DEPS od_ui od_app)
