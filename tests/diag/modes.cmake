# The diagnostic modes as the real program.
ondara_test(diag_modes_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_test.cpp
  DEPS od_security od_base)
add_dependencies(diag_modes_tests ondara)
ondara_test(diag_modes_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_x11_test.cpp
  DEPS od_host od_app od_security X11 Xi)
add_dependencies(diag_modes_x11_tests ondara od-relay)
