# The console viewer as a process: a small program of ours runs cli_session::connect.
add_executable(diag_cli_probe ${CMAKE_CURRENT_LIST_DIR}/cli_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_probe_main.cpp)
target_link_libraries(diag_cli_probe PRIVATE od_diag)
ondara_test(diag_cli_session_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_session_test.cpp
  DEPS od_net od_codec od_security)
add_dependencies(diag_cli_session_tests od-relay diag_cli_probe)
