ondara_test(relay_attack_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_flood_test.cpp
  DEPS od_net)
add_dependencies(relay_attack_tests od-relay)
