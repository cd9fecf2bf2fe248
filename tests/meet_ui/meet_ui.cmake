ondara_test(meet_ui_layout_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/frame_times_test.cpp
  DEPS od_meetui)
ondara_test(meet_ui_window_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/panels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/background_pick_test.cpp
  DEPS od_meetui)
