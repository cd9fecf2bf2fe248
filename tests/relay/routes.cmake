# How the relay reads request headers, in-process.
ondara_test(relay_routes_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_routes_test.cpp DEPS od_relay)
