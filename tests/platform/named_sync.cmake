ondara_test(platform_named_sync_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_sync_test.cpp DEPS od_platform)
