ondara_test(net_relay_msg_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg_test.cpp DEPS od_net)
