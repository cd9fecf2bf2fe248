ondara_test(net_http_integration_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_api_test.cpp DEPS od_net)
add_dependencies(net_http_integration_tests od-relay)
ondara_test(net_http_unit_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_base_test.cpp ${CMAKE_CURRENT_LIST_DIR}/account_session_test.cpp DEPS od_net)
