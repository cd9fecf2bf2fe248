ondara_test(app_entry_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_test.cpp
  DEPS od_app od_host od_security)
add_dependencies(app_entry_tests ondara)
