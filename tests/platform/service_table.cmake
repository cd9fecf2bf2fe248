ondara_test(platform_service_table_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_table_test.cpp DEPS od_platform)
ondara_test(platform_service_manager_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.cpp DEPS od_platform)
