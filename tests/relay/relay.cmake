ondara_test(relay_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_pairing_test.cpp
  DEPS od_net)
add_dependencies(relay_integration_tests od-relay)
