# A whole meeting of two real `ondara` windows, each on its own X display, through od-relay
# with its media side in a private network.
ondara_test(meet_e2e_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_e2e_x11_test.cpp
  DEPS od_meet od_base X11 Xtst Xi)
add_dependencies(meet_e2e_x11_tests od-relay ondara)
# A steady tone from the command line to a meeting window's speaker, through od-relay in a
# namespace of its own behind a forwarder that may delay and reorder the media.
ondara_test(meet_voice_x11_tests SERIAL LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_x11_test.cpp
  DEPS od_meet od_base X11 Xtst Xi)
add_dependencies(meet_voice_x11_tests od-relay ondara)
