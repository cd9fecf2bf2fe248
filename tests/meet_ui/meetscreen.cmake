# The meeting screens: state, launch and reset, frame work, running screen, input, actions, meetings page.
ondara_test(meetscreen_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetscreen_test.cpp ${CMAKE_CURRENT_LIST_DIR}/meetrun_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meet_sources_test.cpp
  DEPS od_meetui od_ui)
# Real `ondara` windows against od-relay: the Meet page, the meeting window, join and leave.
ondara_test(meetscreen_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetscreen_x11_test.cpp
  DEPS od_base X11 Xtst)
