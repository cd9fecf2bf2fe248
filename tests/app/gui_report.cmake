ondara_test(app_gui_report_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_report_test.cpp DEPS od_app)
