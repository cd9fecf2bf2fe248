# A file sent from the host's window to the viewer, through od-relay, dropped with XDND.
ondara_test(host_file_send_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_file_send_x11_test.cpp
  DEPS od_host od_net od_security X11 Xtst)
add_dependencies(host_file_send_x11_tests od-relay ondara)
