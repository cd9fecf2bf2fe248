ondara_test(app_options_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp DEPS od_app)
