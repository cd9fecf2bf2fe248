ondara_test(ui_mainwin_app_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_app_test.cpp DEPS od_ui)
# The account sync of the main window against a real od-relay.
ondara_test(ui_account_step_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_step_test.cpp DEPS od_ui)
add_dependencies(ui_account_step_tests od-relay)
