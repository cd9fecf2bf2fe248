ondara_test(host_consent_prompt_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_prompt_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp DEPS od_host)
