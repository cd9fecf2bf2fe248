ondara_test(layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/include_rules_test.cpp DEPS od_base)
