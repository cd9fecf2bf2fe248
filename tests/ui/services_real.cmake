# The product's own service table of the main window.
ondara_test(ui_services_real_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_real_test.cpp DEPS od_ui)
ondara_test(ui_services_real_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_real_relay_test.cpp
  DEPS od_ui)
add_dependencies(ui_services_real_relay_tests od-relay)
