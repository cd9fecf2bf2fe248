ondara_test(host_consent_files_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp DEPS od_host)
