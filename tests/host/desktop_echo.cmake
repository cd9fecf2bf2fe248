ondara_test(host_desktop_echo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_echo_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp DEPS od_host)
