ondara_test(host_authguard_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/authguard_throttle_test.cpp DEPS od_host)
