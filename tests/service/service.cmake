ondara_test(service_supervise_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervise_test.cpp DEPS od_service)
