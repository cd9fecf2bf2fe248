ondara_test(net_host_send_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_send_test.cpp DEPS od_host od_net od_security)
