ondara_test(app_icon_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_icon_test.cpp DEPS od_app)
