ondara_test(net_relay_link_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_link_test.cpp DEPS od_net)
add_dependencies(net_relay_link_tests od-relay)
