# The agent role as the program itself, against od-relay on the Xvfb display.
ondara_test(app_entry_agent_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_agent_test.cpp
  DEPS od_host od_app od_security)
add_dependencies(app_entry_agent_tests od-relay ondara)
