ondara_test(host_unit_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/injector_test.cpp
  DEPS od_host)
