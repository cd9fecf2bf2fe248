ondara_test(net_stun_query_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_query_test.cpp
  DEPS od_net od_relay)
