ondara_test(host_xfer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  DEPS od_host)
