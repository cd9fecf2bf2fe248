ondara_test(ui_rollout_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/rollout_test.cpp DEPS od_ui)
