# Saved partners, the add-device dialog, sound devices and the status line in a real
# ondara window on Xvfb against od-relay (the sound devices of the private PulseAudio).
ondara_test(ui_partners_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/partners_x11_test.cpp
  DEPS od_app od_security od_partners X11 Xtst)
add_dependencies(ui_partners_x11_tests od-relay ondara)
