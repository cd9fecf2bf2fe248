# od-relay under load from the compiled load client, and out of descriptors.
ondara_test(relay_load_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_load_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/relay_load.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/raw_ws.cpp
  DEPS od_net)
add_dependencies(relay_load_tests od-relay)
