# `ondara --session-window` as a black box (its window on the suite's display).
ondara_test(viewer_sesswin_child_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sesswin_child_test.cpp DEPS od_platform od_base)
add_dependencies(viewer_sesswin_child_tests ondara)
