ondara_test(media_capture_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pixels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/backend_choice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shared_capture_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settle_rule_test.cpp
  DEPS od_capture)

ondara_test(media_capture_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/screen_capture_x11_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_capture_x11_test.cpp
  DEPS od_capture)
