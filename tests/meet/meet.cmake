ondara_test(meet_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_integration_test.cpp
  DEPS od_meet od_net)
add_dependencies(meet_integration_tests od-relay ondara)
ondara_test(meet_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp
  DEPS od_meet)
ondara_test(relay_meet_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_meet_test.cpp
  DEPS od_relay)
ondara_test(meet_wire_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
  DEPS od_meet)
ondara_test(meet_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/knock_x11_test.cpp
  DEPS od_meet od_platform)
