ondara_test(net_host_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_relay_test.cpp
  DEPS od_net od_security)
add_dependencies(net_host_relay_tests od-relay ondara)
