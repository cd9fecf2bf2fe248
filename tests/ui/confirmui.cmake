ondara_test(ui_confirm_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/confirmui_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confirm_window_test.cpp DEPS od_ui od_host)
