ondara_test(media_capture_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pixels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/backend_choice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shared_capture_test.cpp
  DEPS od_capture)

# The X11 suite draws on the root window and changes the monitor layout of the display, so its
# cases run one at a time (and never beside other suites that take the same lock).
add_executable(media_capture_x11_tests
  ${CMAKE_CURRENT_LIST_DIR}/x11_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_capture_x11_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_capture_x11_test.cpp)
target_link_libraries(media_capture_x11_tests PRIVATE od_capture GTest::gtest GTest::gtest_main)
gtest_discover_tests(media_capture_x11_tests PROPERTIES LABELS x11 RESOURCE_LOCK x11_display DISCOVERY_TIMEOUT 60)
