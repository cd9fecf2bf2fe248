# Windows kept out of the program's own screen captures, on the test X server.
ondara_test(capture_exclusion_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_exclusion_x11_test.cpp
  DEPS od_capture)
