# The meeting toolbar, compact window, pre-join and waiting screens, test pictures and demo scenes.
ondara_test(meetbar_logic_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_logic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/meetbar_demo_test.cpp DEPS od_meetui)
ondara_test(meetbar_frames_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_frames_test.cpp DEPS od_meetui)
