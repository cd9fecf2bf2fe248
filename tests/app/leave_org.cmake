# Leaving the organisation and the status report's organisation line, against od-relay.
ondara_test(app_leave_org_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/leave_org_test.cpp
  DEPS od_account od_net)
add_dependencies(app_leave_org_tests ondara od-relay)
