ondara_test(ui_org_dialogs_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_dialogs_test.cpp DEPS od_ui)
