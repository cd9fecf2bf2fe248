ondara_test(host_bar_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostbar_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  DEPS od_host)
ondara_test(host_bar_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostbar_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp DEPS od_host)
