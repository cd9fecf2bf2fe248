# Two programs of one PC identity (a second start, a window beside a headless host) against od-relay.
ondara_test(app_one_identity_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/one_identity_x11_test.cpp
  DEPS od_app od_net od_security X11 Xtst)
add_dependencies(app_one_identity_x11_tests od-relay ondara)
