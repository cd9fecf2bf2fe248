# The real main window on its Friends page against a real od-relay.
ondara_test(contacts_relay_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_relay_x11_test.cpp
  DEPS od_contacts od_relay od_app turbojpeg)
add_dependencies(contacts_relay_x11_tests ondara od-relay)
