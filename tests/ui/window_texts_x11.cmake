# The texts of a real ondara's windows on Xvfb: the language each starts in, the drop overlay.
ondara_test(ui_window_texts_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_texts_x11_test.cpp
  DEPS od_app X11 Xtst)
add_dependencies(ui_window_texts_x11_tests od-relay ondara)
