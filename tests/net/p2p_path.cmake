ondara_test(net_p2p_endpoint_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_endpoint_test.cpp DEPS od_net)
ondara_test(net_p2p_path_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_path_test.cpp
  DEPS od_net od_relay)
