ondara_test(net_host_control_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_control_test.cpp DEPS od_net od_host)
