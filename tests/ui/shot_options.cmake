# `ondara --shot` and its demo options as the real program under Xvfb.
ondara_test(ui_shot_options_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/shot_options_x11_test.cpp
  DEPS od_base turbojpeg)
add_dependencies(ui_shot_options_x11_tests ondara od-relay)
# What the real program draws, measured in its pictures and item rectangles.
ondara_test(ui_window_drawing_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_drawing_x11_test.cpp
  DEPS od_base turbojpeg)
add_dependencies(ui_window_drawing_x11_tests ondara)
