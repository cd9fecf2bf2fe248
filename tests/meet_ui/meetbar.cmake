# The meeting toolbar, compact window, pre-join and waiting screens, test pictures and demo scenes.
ondara_test(meetbar_logic_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_logic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/meetbar_demo_test.cpp DEPS od_meetui)
ondara_test(meetbar_frames_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_frames_test.cpp DEPS od_meetui)
ondara_test(meetbar_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_x11_test.cpp
  DEPS od_meetui od_ui od_app od_imgui)
ondara_test(meetbar_show_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetbar_show_x11_test.cpp
  DEPS od_meetui od_ui od_app od_imgui X11 Xtst)
