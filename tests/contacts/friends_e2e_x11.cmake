# Two real main windows become friends through their Friends pages with real X input.
ondara_test(contacts_friends_e2e_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_e2e_x11_test.cpp
  DEPS od_app X11 Xtst)
add_dependencies(contacts_friends_e2e_x11_tests ondara od-relay)
