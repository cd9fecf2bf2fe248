ondara_test(platform_socket_options_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_options_test.cpp
  DEPS od_platform)
