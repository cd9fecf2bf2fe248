ondara_test(ui_org_page_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_page_test.cpp DEPS od_ui)
# The console against a real od-relay.
ondara_test(ui_org_console_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_console_relay_test.cpp DEPS od_ui)
add_dependencies(ui_org_console_relay_tests od-relay)
