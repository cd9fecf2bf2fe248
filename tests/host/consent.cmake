ondara_test(host_consent_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_test.cpp DEPS od_host)
