# The background effect in a real meeting: an `ondara` window with the synthetic camera
# showing a photograph, and a command-line participant that keeps the picture it gets.
ondara_test(meet_bg_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_bg_x11_test.cpp
  DEPS od_meet od_base od_codec X11 Xtst Xi)
add_dependencies(meet_bg_x11_tests od-relay ondara)
