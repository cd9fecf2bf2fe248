ondara_test(relay_assist_api_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/assist_api_test.cpp
  DEPS od_relay od_net)
add_dependencies(relay_assist_api_tests od-relay)
