# Friends stores against a real od-relay over TLS on loopback.
ondara_test(contacts_relay_live_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_relay_test.cpp
  DEPS od_contacts od_relay od_net od_app)
add_dependencies(contacts_relay_live_tests od-relay)
