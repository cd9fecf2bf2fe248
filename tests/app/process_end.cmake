# How every run of the program ends, without a display and on the suite's Xvfb. Some runs
# install the tunnel service with its account: /etc is the suites' own.
ondara_test(app_process_end_tests PRIVATE_ETC LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_end_test.cpp)
add_dependencies(app_process_end_tests ondara od-relay)
ondara_test(app_process_end_x11_tests PRIVATE_ETC LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_end_x11_test.cpp
  DEPS od_platform)
add_dependencies(app_process_end_x11_tests ondara od-relay)
