ondara_test(app_gui_appearance_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_appearance_test.cpp DEPS od_app)
