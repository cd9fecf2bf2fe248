# The screen-session suite run without a display and killed mid-test: fails at once, leaves no child.
ondara_test(session_fixture_hygiene_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixture_hygiene_test.cpp)
add_dependencies(session_fixture_hygiene_tests session_screen_tests)
